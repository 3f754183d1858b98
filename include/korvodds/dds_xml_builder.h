/* DDS-XML documents made into running entities: an application (every
 * participant of it with its types, topics, publishers, writers,
 * subscribers and readers), one participant, one type registration or one
 * entity from the XML texts the caller passes.
 *
 * Every text is a whole DDS-XML document (root element "dds") and is never
 * changed; each call loads, validates and frees its documents. Entities are
 * created with no listener and an empty status mask. A call that fails
 * returns null (or dds_RETCODE_ERROR) after logging why, and deletes what it
 * created: nothing stays alive that the caller cannot reach. Names of
 * participants, publishers, subscribers, writers and readers longer than 255
 * characters are refused. */
#pragma once

#include <korvodds/dcps.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Every participant of the application "library::application" found in the
 * profile files (a ':'-separated list, or null for the files named by
 * KORVODDS_PROFILE), in document order. A new sequence of their instance
 * handles (dds_DomainParticipant_get_instance_handle: the participant's
 * address), which the caller deletes; null when any participant fails (those
 * built before are deleted again). `reserved` is not used. */
KORVO_API dds_InstanceHandleSeq *dds_xml_Application_create(void *reserved, const char *profile_files,
                                                            const char *name_expr);

/* The `domain_participant` of `dp_xml_expr` with everything it declares,
 * its domain and base participants looked up in the domain library and
 * participant library texts, its types in the types text and its QoS
 * profiles in the QoS library text; null on failure. */
KORVO_API dds_DomainParticipant *dds_xml_create_participant(const char *dp_xml_expr, const char *types_xml_expr,
                                                            const char *domain_lib_xml_expr,
                                                            const char *dp_lib_xml_expr, const char *qos_lib_xml_expr);

/* Registers the type that the `register_type` element's `type_ref` names in
 * the types text under its `name`: dds_RETCODE_OK or dds_RETCODE_ERROR.
 * Every type taken from XML (here and in the participant and application
 * builders) is registered as a dynamic type support
 * (korvodds/dynamictypesupport.h): the writers and readers of its topics
 * take and lend DynamicData records, made from the DynamicType of the
 * support the participant holds under that name. Registering again the same
 * type under the same name answers dds_RETCODE_OK and keeps nothing more. */
KORVO_API dds_ReturnCode_t dds_xml_register_type(dds_DomainParticipant *participant, const char *register_type_xml_expr,
                                                 const char *types_xml_expr);

/* A topic of a type already registered under its `register_type_ref`. */
KORVO_API dds_Topic *dds_xml_create_topic(dds_DomainParticipant *participant, const char *topic_xml_expr,
                                          const char *qos_lib_xml_expr);
/* A publisher with its data writers (their topics found among the
 * participant's topics by `topic_ref`). */
KORVO_API dds_Publisher *dds_xml_create_publisher(dds_DomainParticipant *participant, const char *pub_xml_expr,
                                                  const char *qos_lib_xml_expr);
/* A subscriber with its data readers. */
KORVO_API dds_Subscriber *dds_xml_create_subscriber(dds_DomainParticipant *participant, const char *sub_xml_expr,
                                                    const char *qos_lib_xml_expr);
KORVO_API dds_DataWriter *dds_xml_create_datawriter(dds_Publisher *publisher, const char *dw_xml_expr,
                                                    const char *qos_lib_xml_expr);
KORVO_API dds_DataReader *dds_xml_create_datareader(dds_Subscriber *subscriber, const char *dr_xml_expr,
                                                    const char *qos_lib_xml_expr);

KORVO_END_DECLS
