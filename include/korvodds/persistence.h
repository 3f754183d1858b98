/* The persistence service: writer and reader history kept outside the
 * process (SQLite files), so that it survives a restart, and served again.
 *
 * A participant owns at most one service (made at its creation from the
 * configuration or its creation properties, released at its deletion). The
 * service hands every persistent writer, and every KEEP_ALL reader when it
 * enables readers, an instance storage; both are used only through the
 * operation tables below. */
#pragma once

#include <stdint.h>
#include <korvodds/export.h>
#include <korvodds/dds_basic.h>
#include <korvodds/dds_qos.h>

KORVO_BEGIN_DECLS

struct dds_DomainParticipant;
struct dds_Publisher;
struct dds_DataWriter;
struct dds_TypeSupport;
struct Data;
struct BufferDriver;

/* Back-end kinds of a descriptor. */
enum { dds_PERSISTENT_KIND_NONE = 0, dds_PERSISTENT_KIND_SQLITE = 1, dds_PERSISTENT_KIND_ODBC = 2 };

/* What a service is made from. `text` is the SQLite file prefix (or the ODBC
 * connect string); the service keeps its own copy. */
typedef struct dds_PersistentServiceDesc {
  int32_t kind;
  uint8_t enable_reader;             /* readers may get a storage */
  uint8_t enable_reader_bulk_insert; /* reader storages batch their inserts */
  const char *text;
} dds_PersistentServiceDesc;

/* The writer or reader a storage is made for, as the DCPS side describes it.
 * Texts and buffers are read during the call only. */
typedef struct dds_PersistentEndpoint {
  uint8_t is_writer;                         /* 1 data writer, 0 data reader */
  const struct dds_DomainParticipant *owner; /* the endpoint's participant */
  uint32_t entity_id;                        /* host order */
  const char *topic_name;
  const char *type_name;               /* the name the topic was created with */
  const struct dds_TypeSupport *type;  /* the topic's type support */
  const dds_DataWriterQos *writer_qos; /* writers: the current QoS */
  const uint8_t *user_data;            /* readers: the USER_DATA value */
  uint32_t user_data_length;
} dds_PersistentEndpoint;

typedef struct dds_PersistentService dds_PersistentService;
typedef struct dds_InstanceStorage dds_InstanceStorage;

/* Size of every text buffer get_writer_info fills. */
#define dds_PERSISTENT_TEXT_MAX 1024

/* The service's operations; the first argument is always the service.
 * - acquire, release: the new reference count (-1 for null); the release
 *   that reaches 0 frees the service.
 * - get_writer_info: the stored writer with that 16-byte GUID: its domain id,
 *   topic name, the type name the topic was created with, the stored type's
 *   name and metastring (each into a dds_PERSISTENT_TEXT_MAX buffer) and its
 *   QoS decoded into the caller's record (which then owns its lists). 0; 1
 *   when there is none, a text does not fit or a step fails; 3 for null.
 * - drop_writer_data_tables: forgets every stored writer of the participant's
 *   domain and deletes their emptied files. 0 or 1.
 * - create_instance_storage: registers the endpoint and makes its storage. 0;
 *   1 on failure; 3 for a null argument.
 * - create_readonly_bufferdriver: a writer-history driver over the stored
 *   samples of the writer with that GUID, its records marked with the given
 *   entity id. 0; 1 on failure; 3 for a null argument.
 * - get_desc: the kind, the flags and the service's own text. 0; 3 for null. */
typedef struct dds_PersistentServiceVtbl {
  int64_t (*acquire)(dds_PersistentService *self);
  int64_t (*release)(dds_PersistentService *self);
  dds_ReturnCode_t (*get_writer_info)(dds_PersistentService *self, const uint8_t guid[16], int32_t *domain_id,
                                      char *topic_name, char *type_name, char *type_info_name, char *metastring,
                                      dds_DataWriterQos *qos);
  dds_ReturnCode_t (*drop_writer_data_tables)(dds_PersistentService *self);
  dds_ReturnCode_t (*create_instance_storage)(dds_PersistentService *self, const dds_PersistentEndpoint *endpoint,
                                              dds_InstanceStorage **out);
  dds_ReturnCode_t (*create_readonly_bufferdriver)(dds_PersistentService *self, uint32_t entity_id,
                                                   const uint8_t guid[16], struct BufferDriver **out);
  dds_ReturnCode_t (*get_desc)(dds_PersistentService *self, dds_PersistentServiceDesc *out);
} dds_PersistentServiceVtbl;

struct dds_PersistentService {
  const dds_PersistentServiceVtbl *vtbl;
};

/* Receives one stored record with a count for the receiver; answers 0 when it
 * refuses the record (the storage then frees it and stops). */
typedef int (*dds_InstanceStorage_sink)(void *context, struct Data *record);

/* A storage's operations; the first argument is always the storage; 0 for
 * success, -1 for failure.
 * - destroy: writes out what is queued (within the storages' retry bound),
 *   then frees the storage; -1 when queued samples had to be dropped.
 * - insert: stores the sample (a writer's written one, a reader's accepted
 *   one), at once or batched.
 * - update: a reader's storage stores the sample's view and sample state; a
 *   writer's does nothing.
 * - remove: a reader's storage marks the sample taken; a writer's deletes
 *   the row of its sequence number.
 * - select: hands every stored sample (a reader's: those not taken) to the
 *   sink, oldest first. */
typedef struct dds_InstanceStorageVtbl {
  int32_t (*destroy)(dds_InstanceStorage *self);
  int32_t (*insert)(dds_InstanceStorage *self, struct Data *sample);
  int32_t (*update)(dds_InstanceStorage *self, struct Data *sample);
  int32_t (*remove)(dds_InstanceStorage *self, struct Data *sample);
  int32_t (*select)(dds_InstanceStorage *self, dds_InstanceStorage_sink sink, void *context);
} dds_InstanceStorageVtbl;

struct dds_InstanceStorage {
  const dds_InstanceStorageVtbl *vtbl;
};

/* A service of the descriptor's kind for the participant, stored in *out only
 * on success. 0; 3 (BAD_PARAMETER) for kind 0, a null argument, a missing
 * text or a file prefix too long for the store's names; 2 (UNSUPPORTED) for
 * a kind this library has no back end for; 1 or 5 when the store cannot be
 * opened or memory is short. */
KORVO_API dds_ReturnCode_t dds_PersistentService_create(struct dds_DomainParticipant *participant,
                                                        const dds_PersistentServiceDesc *desc,
                                                        dds_PersistentService **out);

/* The participant's service with one more reference for the caller (who
 * releases it), in *out and as the result; null when it has none. */
KORVO_API dds_PersistentService *DomainParticipant_get_persistent_service(struct dds_DomainParticipant *participant,
                                                                          dds_PersistentService **out);

/* An enabled writer of the publisher that serves again the history a stored
 * writer (16-byte GUID) left in the participant's service: its topic and type
 * are made from the stored ones, its sequence numbers continue after the
 * stored samples, and late joiners get them. Readers whose GUIDs are in
 * `ignore` (count entries) are never matched. Null after a log line. */
KORVO_API struct dds_DataWriter *VirtualDataWriter_create(struct dds_Publisher *publisher, const uint8_t guid[16],
                                                          const uint8_t (*ignore)[16], uint32_t ignore_count);

KORVO_END_DECLS
