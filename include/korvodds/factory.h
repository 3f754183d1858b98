/* The participant factory and library start-up and shutdown, and the small
 * utilities exported beside them (memory, wide strings, times, properties). */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <korvodds/dcps.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

typedef struct dds_DomainParticipantFactory dds_DomainParticipantFactory;

/* Domains 0 to 232. */
typedef int32_t dds_DomainId_t;

/* A creation property: a name and a value; an array of them ends with an
 * entry whose name is null. For "dcps.participant.participantId" the value
 * slot holds the participant id in its low 16 bits (a machine word, not text);
 * for the four "dcps.participant.listener." keys it holds a callback. */
typedef struct dds_StringProperty {
  const char *name;
  const char *value;
} dds_StringProperty;

/* ---- The factory ------------------------------------------------------------
 * Null arguments are logged ("ParticipantFactory Null pointer: <name>"). */

/* The factory; the first call starts the library (and ends the process with
 * status 1 and a line on standard error when that fails). Null when the
 * factory record cannot be made; the next call then tries again. */
KORVO_API dds_DomainParticipantFactory *dds_DomainParticipantFactory_get_instance(void);
/* Delete every participant, release what start-up took and detach the
 * factory; a later get_instance starts the library again. */
KORVO_API void dds_DomainParticipantFactory_shutdown(void);

/* New participant of `domain_id` (0 to 232), or null: the first free
 * participant id from 0 to 119 is taken. The _w_props form reads
 * "dcps.participant.participantId" and then tries that id only; _w_id is that
 * form for one id. _w_profile takes the participant QoS of a named profile
 * (null for an unknown name). A participant whose enabling fails is deleted
 * before the call answers null. */
KORVO_API dds_DomainParticipant *dds_DomainParticipantFactory_create_participant(
    dds_DomainParticipantFactory *self, dds_DomainId_t domain_id, const dds_DomainParticipantQos *qos,
    const dds_DomainParticipantListener *listener, dds_StatusMask mask);
KORVO_API dds_DomainParticipant *dds_DomainParticipantFactory_create_participant_w_props(
    dds_DomainParticipantFactory *self, dds_DomainId_t domain_id, const dds_DomainParticipantQos *qos,
    const dds_DomainParticipantListener *listener, dds_StatusMask mask, const dds_StringProperty *props);
KORVO_API dds_DomainParticipant *dds_DomainParticipantFactory_create_participant_w_id(
    dds_DomainParticipantFactory *self, dds_DomainId_t domain_id, uint16_t participant_id,
    const dds_DomainParticipantQos *qos, const dds_DomainParticipantListener *listener, dds_StatusMask mask);
KORVO_API dds_DomainParticipant *dds_DomainParticipantFactory_create_participant_w_profile(
    dds_DomainParticipantFactory *self, dds_DomainId_t domain_id, const char *profile_name,
    const dds_DomainParticipantListener *listener, dds_StatusMask mask);
/* OK; ALREADY_DELETED for a participant deleted already (the address is not
 * read) or no longer registered (its teardown still runs);
 * PRECONDITION_NOT_MET while it has a user publisher or subscriber (each is
 * logged) or when called from one of its own listeners (delete it from
 * another thread); ERROR for null arguments or a participant of another
 * factory. The delete, create, read, take, return_loan and write calls
 * handed a deleted entity answer ALREADY_DELETED (null where they create)
 * without reading freed memory. */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_delete_participant(dds_DomainParticipantFactory *self,
                                                                           dds_DomainParticipant *a_participant);
/* The first participant of the domain (no reference is taken), or null. */
KORVO_API dds_DomainParticipant *dds_DomainParticipantFactory_lookup_participant(dds_DomainParticipantFactory *self,
                                                                                 dds_DomainId_t domain_id);
/* Appends every participant's handle: OK; ERROR for null arguments or when
 * an append fails. */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_get_contained_entities(dds_DomainParticipantFactory *self,
                                                                               dds_InstanceHandleSeq *handles);
/* The first participant whose entity name equals `name`, or null. */
KORVO_API dds_DomainParticipant *dds_DomainParticipantFactory_get_contained_participant_by_name(
    dds_DomainParticipantFactory *self, const char *name);

/* The factory's QoS and the default participant QoS: OK; ERROR for null. */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_set_qos(dds_DomainParticipantFactory *self,
                                                                const dds_DomainParticipantFactoryQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_get_qos(dds_DomainParticipantFactory *self,
                                                                dds_DomainParticipantFactoryQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_set_default_participant_qos(
    dds_DomainParticipantFactory *self, const dds_DomainParticipantQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_get_default_participant_qos(dds_DomainParticipantFactory *self,
                                                                                    dds_DomainParticipantQos *qos);

/* Public log levels 0 to 5 (5: fatal only); other values are ignored. */
KORVO_API void dds_DomainParticipantFactory_set_loglevel(int32_t level);
KORVO_API int32_t dds_DomainParticipantFactory_get_loglevel(void);

/* 1 when static discovery is configured, else 0 (also for null). */
KORVO_API int32_t dds_DomainParticipantFactory_static_discovery_enabled(dds_DomainParticipantFactory *self);
/* The six participant property names and their count: OK; BAD_PARAMETER for
 * a null argument. */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_get_supported_participant_props(
    dds_DomainParticipantFactory *self, const char *const **names, uint32_t *count);

/* Replace the profile set with the profiles of the YAML file `path` ("/PROFILE"
 * list, also for a name ending in ".xml"): OK; ERROR when the path is null or
 * missing, the file cannot be read or holds no valid profile (the old set
 * stays). */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_load_profile_file(const char *path);
/* Copy a named profile's record out: OK; ERROR for a null argument, no
 * profile set, an unknown name or a failed copy. */
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_get_participant_qos_from_profile(const char *name,
                                                                                         dds_DomainParticipantQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_get_datawriter_qos_from_profile(const char *name,
                                                                                        dds_DataWriterQos *qos);
KORVO_API dds_ReturnCode_t dds_DomainParticipantFactory_get_datareader_qos_from_profile(const char *name,
                                                                                        dds_DataReaderQos *qos);

/* JSON text of the factory (free with dds_free), or null; dump prints the
 * singleton's to standard output. */
KORVO_API char *dds_DomainParticipantFactory_dump_as_string(dds_DomainParticipantFactory *self);
KORVO_API void dds_DomainParticipantFactory_dump(void);

/* ---- Utilities ---------------------------------------------------------------- */

/* The library's allocator; dds_free takes what any of them (and dds_strdup,
 * the wide-string calls and the dump) answered. */
KORVO_API void *dds_malloc(size_t size);
KORVO_API void *dds_calloc(size_t count, size_t size);
KORVO_API void dds_free(void *ptr);
/* UTF-32 to UTF-16 (pairs above U+FFFF) and back (a high surrogate
 * D800-DBFF followed by a low one DC00-DFFF joins; a lone surrogate is copied
 * as it is). Heap strings, null for a null input or when memory is short. */
KORVO_API uint16_t *dds_wide_to_utf16(const uint32_t *text);
KORVO_API uint32_t *dds_utf16_to_wide(const uint16_t *text);

/* Current wall-clock time; sleep; absolute difference. OK; BAD_PARAMETER for
 * null arguments or a negative duration. */
KORVO_API dds_ReturnCode_t dds_Time_get_current_time(dds_Time_t *time);
KORVO_API dds_ReturnCode_t dds_Time_sleep(const dds_Duration_t *duration);
KORVO_API dds_ReturnCode_t dds_Time_diff(const dds_Time_t *a, const dds_Time_t *b, dds_Duration_t *diff);

/* The value of the first entry named `name` (null when none or props is
 * null), and whether there is one (1 or 0). */
KORVO_API const char *dds_StringProperty_get(const dds_StringProperty *props, const char *name);
KORVO_API int32_t dds_StringProperty_contains(const dds_StringProperty *props, const char *name);

/* "RETCODE_OK" ... "RETCODE_NOT_ALLOWED_BY_SECURITY"; "Unknown" otherwise. */
KORVO_API const char *dds_ReturnCode_to_string(dds_ReturnCode_t code);

KORVO_END_DECLS
