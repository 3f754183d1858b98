/* The type support of a dynamic type, and the writer and reader calls whose
 * samples are DynamicData records.
 *
 * A dynamic type support is a dds_TypeSupport (its first member) followed
 * by the DynamicType it owns: a private clone of the type it was made from,
 * so the application may delete its own type at any time. Register it with
 * a participant like generated code's support (register_type keeps a clone
 * per participant; the caller keeps and deletes its own support), create
 * topics on its type name, and write and read DynamicData records. The
 * generic calls know it by its dynamic flag: dds_TypeSupport_clone and
 * dds_TypeSupport_delete on &support->parent copy and release it whole.
 *
 * Threads: a support is immutable after creation (but for its free name,
 * dds_TypeSupport_set_name); any thread may read it. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/dcps.h>
#include <korvodds/dds_basic.h>
#include <korvodds/dynamicdata.h>
#include <korvodds/dynamictype.h>
#include <korvodds/export.h>
#include <korvodds/typesupport.h>

KORVO_BEGIN_DECLS

typedef struct dds_DynamicTypeSupport {
  dds_TypeSupport parent;        /* the dynamic flag is set */
  dds_DynamicType *dynamic_type; /* owned */
} dds_DynamicTypeSupport;

/* A support for the type (its name is the type's), or null (logged). */
KORVO_API dds_DynamicTypeSupport *dds_DynamicTypeSupport_create_type_support(const dds_DynamicType *type);
/* A support for the type a metastring describes (as discovery delivers
 * them), or null (logged: null text, a text that does not parse, a
 * description no type can be built from); nothing stays allocated. */
KORVO_API dds_DynamicTypeSupport *dds_DynamicTypeSupport_create_type_support_with_metastring(const char *metastring);
/* 0, or 3 for null (logged). */
KORVO_API dds_ReturnCode_t dds_DynamicTypeSupport_delete_type_support(dds_DynamicTypeSupport *self);
/* dds_TypeSupport_register_type of the support: 0 registered (or the same
 * type already is under that name), 1 another type holds the name. */
KORVO_API dds_ReturnCode_t dds_DynamicTypeSupport_register_type(dds_DynamicTypeSupport *self,
                                                                struct dds_DomainParticipant *participant,
                                                                const char *type_name);
/* The type name (the dynamic type's), owned by the support; null for null. */
KORVO_API const char *dds_DynamicTypeSupport_get_type_name(const dds_DynamicTypeSupport *self);
/* The support's own DynamicType; null for null. */
KORVO_API dds_DynamicType *dds_DynamicTypeSupport_get_dynamictype(const dds_DynamicTypeSupport *self);

/* One dynamic type support per type metastring that discovery delivered
 * for the type name (from every remote writer, then every remote reader);
 * the caller deletes each support and the sequence. Null when there is none
 * (or for a null argument). */
KORVO_API dds_DataSeq *dds_DomainParticipant_lookup_delivered_types(dds_DomainParticipant *self, const char *type_name);

/* Writers and readers of dynamic types are the ordinary ones; these calls
 * forward unchanged and name DynamicData samples in their signatures. */
typedef dds_DataWriter dds_DynamicDataWriter;
typedef dds_DataReader dds_DynamicDataReader;

/* clang-format off */
#define DDS_DYNAMIC_DATA_IO_CALLS(X)                                                                                   \
  X(dds_InstanceHandle_t, DataWriter, register_instance, (dds_DynamicDataWriter *self, const dds_DynamicData *data),  \
    (self, data))                                                                                                     \
  X(dds_InstanceHandle_t, DataWriter, register_instance_w_timestamp,                                                  \
    (dds_DynamicDataWriter *self, const dds_DynamicData *data, const dds_Time_t *timestamp), (self, data, timestamp)) \
  X(dds_ReturnCode_t, DataWriter, unregister_instance,                                                                \
    (dds_DynamicDataWriter *self, const dds_DynamicData *data, dds_InstanceHandle_t handle), (self, data, handle))    \
  X(dds_ReturnCode_t, DataWriter, unregister_instance_w_timestamp,                                                    \
    (dds_DynamicDataWriter *self, const dds_DynamicData *data, dds_InstanceHandle_t handle,                           \
     const dds_Time_t *timestamp), (self, data, handle, timestamp))                                                   \
  X(dds_ReturnCode_t, DataWriter, write,                                                                              \
    (dds_DynamicDataWriter *self, const dds_DynamicData *data, dds_InstanceHandle_t handle), (self, data, handle))    \
  X(dds_ReturnCode_t, DataWriter, write_w_timestamp,                                                                  \
    (dds_DynamicDataWriter *self, const dds_DynamicData *data, dds_InstanceHandle_t handle,                           \
     const dds_Time_t *timestamp), (self, data, handle, timestamp))                                                   \
  X(dds_ReturnCode_t, DataWriter, dispose,                                                                            \
    (dds_DynamicDataWriter *self, const dds_DynamicData *data, dds_InstanceHandle_t handle), (self, data, handle))    \
  X(dds_ReturnCode_t, DataWriter, dispose_w_timestamp,                                                                \
    (dds_DynamicDataWriter *self, const dds_DynamicData *data, dds_InstanceHandle_t handle,                           \
     const dds_Time_t *timestamp), (self, data, handle, timestamp))                                                   \
  X(dds_ReturnCode_t, DataWriter, get_key_value,                                                                      \
    (dds_DynamicDataWriter *self, dds_DynamicData *key_holder, dds_InstanceHandle_t handle),                          \
    (self, key_holder, handle))                                                                                       \
  X(dds_InstanceHandle_t, DataWriter, lookup_instance, (dds_DynamicDataWriter *self, const dds_DynamicData *data),    \
    (self, data))                                                                                                     \
  X(dds_ReturnCode_t, DataReader, read,                                                                               \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_SampleStateMask sample_states, dds_ViewStateMask view_states, dds_InstanceStateMask instance_states),         \
    (self, data_values, sample_infos, max_samples, sample_states, view_states, instance_states))                      \
  X(dds_ReturnCode_t, DataReader, take,                                                                               \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_SampleStateMask sample_states, dds_ViewStateMask view_states, dds_InstanceStateMask instance_states),         \
    (self, data_values, sample_infos, max_samples, sample_states, view_states, instance_states))                      \
  X(dds_ReturnCode_t, DataReader, read_w_condition,                                                                   \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     const dds_ReadCondition *condition), (self, data_values, sample_infos, max_samples, condition))                  \
  X(dds_ReturnCode_t, DataReader, take_w_condition,                                                                   \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     const dds_ReadCondition *condition), (self, data_values, sample_infos, max_samples, condition))                  \
  X(dds_ReturnCode_t, DataReader, read_next_sample,                                                                   \
    (dds_DynamicDataReader *self, dds_DynamicData *data, dds_SampleInfo *sample_info), (self, data, sample_info))     \
  X(dds_ReturnCode_t, DataReader, take_next_sample,                                                                   \
    (dds_DynamicDataReader *self, dds_DynamicData *data, dds_SampleInfo *sample_info), (self, data, sample_info))     \
  X(dds_ReturnCode_t, DataReader, read_instance,                                                                      \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_InstanceHandle_t handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,                   \
     dds_InstanceStateMask instance_states),                                                                          \
    (self, data_values, sample_infos, max_samples, handle, sample_states, view_states, instance_states))              \
  X(dds_ReturnCode_t, DataReader, take_instance,                                                                      \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_InstanceHandle_t handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,                   \
     dds_InstanceStateMask instance_states),                                                                          \
    (self, data_values, sample_infos, max_samples, handle, sample_states, view_states, instance_states))              \
  X(dds_ReturnCode_t, DataReader, read_next_instance,                                                                 \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_InstanceHandle_t previous, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,                 \
     dds_InstanceStateMask instance_states),                                                                          \
    (self, data_values, sample_infos, max_samples, previous, sample_states, view_states, instance_states))            \
  X(dds_ReturnCode_t, DataReader, take_next_instance,                                                                 \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_InstanceHandle_t previous, dds_SampleStateMask sample_states, dds_ViewStateMask view_states,                 \
     dds_InstanceStateMask instance_states),                                                                          \
    (self, data_values, sample_infos, max_samples, previous, sample_states, view_states, instance_states))            \
  X(dds_ReturnCode_t, DataReader, read_next_instance_w_condition,                                                     \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_InstanceHandle_t previous, const dds_ReadCondition *condition),                                              \
    (self, data_values, sample_infos, max_samples, previous, condition))                                             \
  X(dds_ReturnCode_t, DataReader, take_next_instance_w_condition,                                                     \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples,     \
     dds_InstanceHandle_t previous, const dds_ReadCondition *condition),                                              \
    (self, data_values, sample_infos, max_samples, previous, condition))                                             \
  X(dds_ReturnCode_t, DataReader, return_loan,                                                                        \
    (dds_DynamicDataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos),                         \
    (self, data_values, sample_infos))                                                                                \
  X(dds_ReturnCode_t, DataReader, get_key_value,                                                                      \
    (dds_DynamicDataReader *self, dds_DynamicData *key_holder, dds_InstanceHandle_t handle),                          \
    (self, key_holder, handle))                                                                                       \
  X(dds_InstanceHandle_t, DataReader, lookup_instance, (dds_DynamicDataReader *self, const dds_DynamicData *data),    \
    (self, data))
/* clang-format on */

#define DDS_DYNAMIC_DATA_IO_DECLARE(R, E, name, params, args) KORVO_API R dds_Dynamic##E##_##name params;
DDS_DYNAMIC_DATA_IO_CALLS(DDS_DYNAMIC_DATA_IO_DECLARE)
#undef DDS_DYNAMIC_DATA_IO_DECLARE

KORVO_END_DECLS
