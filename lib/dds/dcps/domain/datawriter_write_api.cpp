// The exported write, register, dispose and unregister calls of a data
// writer: its protocol side does the work.
#include "datawriter.h"
#include "entity_live.h"

namespace {

// A writer the application deleted is freed memory: asked before any use
// (null goes on to the null-pointer line of the call itself).
bool gone(const dds_DataWriter *self) {
  // The null test comes first, so live() is not asked about a null pointer: null gives false here
  // and travels on to the forwarded call. A non-null pointer that live() does not accept as a data
  // writer gives true, and the export then stops. Nothing here reads through the pointer, which is
  // what allows the question to be asked about a writer that was already freed.
  return self != nullptr && !korvo::dcps::live(self, ENTITY_CLASS_DATAWRITER, "DataWriter", "self");
}

}  // namespace

extern "C" {

// The exports below share this form: gone() is asked first, then the arguments go unchanged and in
// the same order to the function of the same name without the dds_ prefix, whose result is
// returned as it is. The check has to stay ahead of the forward, because the inner function would
// otherwise work on a deleted writer.
KORVO_API dds_ReturnCode_t dds_DataWriter_write_w_timestamp(dds_DataWriter *self, const void *instance_data,
                                                            dds_InstanceHandle_t handle,
                                                            const dds_Time_t *source_timestamp) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_write_w_timestamp(self, instance_data, handle, source_timestamp);
}

// Forwards to its own inner function instead of calling the timestamped one with a null time, so
// the choice of a source time is left to the protocol side.
KORVO_API dds_ReturnCode_t dds_DataWriter_write(dds_DataWriter *self, const void *instance_data,
                                                dds_InstanceHandle_t handle) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_write(self, instance_data, handle);
}

// The data is an untyped byte block, so its length has to come with it; size is passed on here
// without being compared with anything.
KORVO_API dds_ReturnCode_t dds_DataWriter_raw_write_w_timestamp(dds_DataWriter *self, const void *raw_data,
                                                                uint32_t size, const dds_Time_t *source_timestamp) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_raw_write_w_timestamp(self, raw_data, size, source_timestamp);
}

KORVO_API dds_ReturnCode_t dds_DataWriter_raw_write(dds_DataWriter *self, const void *raw_data, uint32_t size) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_raw_write(self, raw_data, size);
}

KORVO_API dds_ReturnCode_t dds_DataWriter_write_w_sampleinfoex(dds_DataWriter *self, const void *instance_data,
                                                               const dds_SampleInfoEx *sampleinfoex) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_write_w_sampleinfoex(self, instance_data, sampleinfoex);
}

// Unlike the typed variant above, sampleinfoex is not const here: the inner function may write to
// it, so a caller must pass a structure it can let change.
KORVO_API dds_ReturnCode_t dds_DataWriter_raw_write_w_sampleinfoex(dds_DataWriter *self, const void *raw_data,
                                                                   uint32_t size, dds_SampleInfoEx *sampleinfoex) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_raw_write_w_sampleinfoex(self, raw_data, size, sampleinfoex);
}

// The result is a handle and has no room for a return code, so a deleted writer is reported as 0
// and not as dds_RETCODE_ALREADY_DELETED. The same holds for the next two calls.
KORVO_API dds_InstanceHandle_t dds_DataWriter_register_instance_w_timestamp(dds_DataWriter *self,
                                                                            const void *instance_data,
                                                                            const dds_Time_t *source_timestamp) {
  if (gone(self)) return 0;
  return DataWriter_register_instance_w_timestamp(self, instance_data, source_timestamp);
}

KORVO_API dds_InstanceHandle_t dds_DataWriter_register_instance(dds_DataWriter *self, const void *instance_data) {
  if (gone(self)) return 0;
  return DataWriter_register_instance(self, instance_data);
}

KORVO_API dds_InstanceHandle_t dds_DataWriter_lookup_instance(dds_DataWriter *self, const void *instance_data) {
  if (gone(self)) return 0;
  return DataWriter_lookup_instance(self, instance_data);
}

// Back to return codes: the key goes out through key_holder, which stays untouched when the writer
// is already deleted.
KORVO_API dds_ReturnCode_t dds_DataWriter_get_key_value(dds_DataWriter *self, void *key_holder,
                                                        dds_InstanceHandle_t handle) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_get_key_value(self, key_holder, handle);
}

KORVO_API dds_ReturnCode_t dds_DataWriter_dispose_w_timestamp(dds_DataWriter *self, const void *instance_data,
                                                              dds_InstanceHandle_t handle,
                                                              const dds_Time_t *source_timestamp) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_dispose_w_timestamp(self, instance_data, handle, source_timestamp);
}

KORVO_API dds_ReturnCode_t dds_DataWriter_dispose(dds_DataWriter *self, const void *instance_data,
                                                  dds_InstanceHandle_t handle) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_dispose(self, instance_data, handle);
}

// In DDS, unregistering ends this writer's claim on the instance, while disposing declares the
// instance itself gone, so the two families must keep their separate targets.
KORVO_API dds_ReturnCode_t dds_DataWriter_unregister_instance_w_timestamp(dds_DataWriter *self,
                                                                          const void *instance_data,
                                                                          dds_InstanceHandle_t handle,
                                                                          const dds_Time_t *source_timestamp) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_unregister_instance_w_timestamp(self, instance_data, handle, source_timestamp);
}

KORVO_API dds_ReturnCode_t dds_DataWriter_unregister_instance(dds_DataWriter *self, const void *instance_data,
                                                              dds_InstanceHandle_t handle) {
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return DataWriter_unregister_instance(self, instance_data, handle);
}

}  // extern "C"
