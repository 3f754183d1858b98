/* DDS-XML profile documents: validation and the QoS profile getters.
 *
 * A profile file list is one string of paths separated by ':'. A getter
 * loads its files (with a null list: the files named by the environment
 * variable KORVODDS_PROFILE; with a list: the listed files and then
 * "korvodds_profile.xml" in the working directory when it exists), validates
 * each, resolves the profile named "library::profile" for the record's entity
 * type and applies it on top of what the record already holds (initialise
 * it first, for example from the parent's default QoS; its sequences must
 * exist). Elements with a `topic_filter` need a topic name: the plain
 * getters have none, so a profile whose topic, writer or reader QoS uses
 * filters fails through them; the `_w_topic` getters choose the element
 * whose filter matches the topic name (else the last one without a filter).
 *
 * A failure may leave the record partly changed: the policies applied before
 * the failing one keep their new values (a failing list policy is left
 * empty). Apply to a copy when that matters.
 *
 * Every call loads, uses and frees its documents; nothing is cached, no lock
 * is taken and the caller's texts are never changed. */
#pragma once

#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* dds_RETCODE_OK when `xml_expr` is a well-formed, valid DDS-XML document
 * (root element "dds"), dds_RETCODE_ERROR otherwise (the reason is logged). */
KORVO_API dds_ReturnCode_t dds_xml_validate(const char *xml_expr);

/* `reserved` is not used. Return dds_RETCODE_OK, or dds_RETCODE_ERROR when a
 * file cannot be loaded, the profile is not found or a value is refused. */
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_participant_qos(void *reserved, const char *profile_files,
                                                                  const char *name_expr, dds_DomainParticipantQos *qos);
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_topic_qos(void *reserved, const char *profile_files,
                                                            const char *name_expr, dds_TopicQos *qos);
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_publisher_qos(void *reserved, const char *profile_files,
                                                                const char *name_expr, dds_PublisherQos *qos);
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_Subscriber_qos(void *reserved, const char *profile_files,
                                                                 const char *name_expr, dds_SubscriberQos *qos);
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_datawriter_qos(void *reserved, const char *profile_files,
                                                                 const char *name_expr, dds_DataWriterQos *qos);
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_datareader_qos(void *reserved, const char *profile_files,
                                                                 const char *name_expr, dds_DataReaderQos *qos);

/* As above, with the name of the topic the entity is for, which chooses among
 * elements with a `topic_filter` (shell wildcards). A null topic name is the
 * plain getter. */
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_topic_qos_w_topic(void *reserved, const char *profile_files,
                                                                    const char *name_expr, const char *topic_name,
                                                                    dds_TopicQos *qos);
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_datawriter_qos_w_topic(void *reserved, const char *profile_files,
                                                                         const char *name_expr, const char *topic_name,
                                                                         dds_DataWriterQos *qos);
KORVO_API dds_ReturnCode_t dds_xml_QosProfile_get_datareader_qos_w_topic(void *reserved, const char *profile_files,
                                                                         const char *name_expr, const char *topic_name,
                                                                         dds_DataReaderQos *qos);

KORVO_END_DECLS
