// Writers of the built-in string and bytes types: thin typed forms of the
// generic writer calls. dds::String travels in a one-field record made on the
// stack; the keyed convenience calls build their sample from a key.
#include <korvodds/dcps.h>
#include <korvodds/xtypes.h>

#include "datareader_read_internal.h"
#include "dcps_log.h"

using korvo::dcps::BuiltinStringSample;

namespace {

// An octet sequence of `length` bytes of `bytes` from `offset` on, or null
// (logged) when it cannot be made.
dds_OctetSeq *octets_of(const uint8_t *bytes, int32_t offset, int32_t length) {
  // The cast to unsigned relies on write_octets having refused a negative length first: -1 would
  // become 4294967295 here. A length of 0 still makes a sequence, so an empty payload is told
  // apart from a failure, which is null.
  dds_OctetSeq *seq = dds_OctetSeq_create(static_cast<uint32_t>(length));
  // The order of the tests matters. With length 0 the new sequence is ready as it is, so bytes may
  // be null and add_array is not called. With a greater length, null bytes are refused before
  // bytes + offset is formed. With offset 4 and length 3 the sequence takes bytes[4] to bytes[6].
  // The size of the array is not known here, so the caller must vouch that offset + length stays
  // inside it.
  if (seq != nullptr &&
      (length == 0 ||
       (bytes != nullptr && dds_OctetSeq_add_array(seq, bytes + offset, static_cast<uint32_t>(length)) != 0)))
    return seq;
  // Reached when no sequence could be made, when bytes is null with a length above 0, or when
  // add_array returns 0. write_octets gets null in each case and has nothing to free.
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Failed to write bytes array: Out of memory");
  // A sequence that was made but not filled is still owned here and would leak without this call.
  dds_OctetSeq_delete(seq);
  return nullptr;
}

// Lends a temporary octet sequence to `write` and frees it afterwards, so the four byte-array
// writes share one place for range checks and clean-up. `write` takes the sequence, wraps it in
// its own sample type and returns the writer's code, which is passed on unchanged. It runs at most
// once, and not at all when the range is bad or the sequence cannot be made.
template <typename Write>
dds_ReturnCode_t write_octets(const uint8_t *bytes, int32_t offset, int32_t length, Write &&write) {
  // Tested before anything is allocated, so a negative offset or length leaves with BAD_PARAMETER
  // and no log line, while a sequence that cannot be made gives ERROR. Zero is allowed for both.
  if (offset < 0 || length < 0) return dds_RETCODE_BAD_PARAMETER;
  dds_OctetSeq *seq = octets_of(bytes, offset, length);
  if (seq == nullptr) return dds_RETCODE_ERROR;
  // The code is kept in a local because the sequence has to be freed after the write and before
  // the return, whether or not the write succeeded. The sample built inside `write` points at seq,
  // so that pointer must not be used once the call is over.
  const dds_ReturnCode_t rc = write(seq);
  dds_OctetSeq_delete(seq);
  return rc;
}

// The record borrows both pointers and copies no text, so key and value must outlive the sample.
// The casts are needed because dds_KeyedString takes non-const pointers. The writes and most key
// calls then pass the sample on as const; get_key_value_w_key is the one that hands over a mutable
// sample.
dds_KeyedString keyed_string(const char *key, const char *value) {
  return dds_KeyedString{const_cast<char *>(key), const_cast<char *>(value)};
}

// The null default serves the key-only calls, such as register and dispose, which have no payload
// to give. The byte writes pass the sequence lent by write_octets; the record points at it but
// does not free it.
dds_KeyedBytes keyed_bytes(const char *key, dds_OctetSeq *value = nullptr) {
  return dds_KeyedBytes{const_cast<char *>(key), value};
}

}  // namespace

extern "C" {

// ---- Writers
// -------------------------------------------------------------------

dds_ReturnCode_t dds_StringDataWriter_write(dds_DataWriter *self, const char *data, dds_InstanceHandle_t handle) {
  // The generic writer takes the address of a sample record, not the text itself, hence the
  // one-field wrapper. Only the pointer is stored: the text stays the caller's and must remain
  // valid during the call. A null data is not caught here and travels on as a null value.
  const BuiltinStringSample sample{data};
  return dds_DataWriter_write(self, &sample, handle);
}

// Wraps the text as the plain write does and also hands on the source time. The timestamp pointer
// is passed along without being read or checked at this level.
dds_ReturnCode_t dds_StringDataWriter_write_w_timestamp(dds_DataWriter *self, const char *data,
                                                        dds_InstanceHandle_t handle,
                                                        const dds_Time_t *source_timestamp) {
  // The record is a local whose address goes to the generic call, so it lasts exactly as long as
  // that call needs it and must not be kept beyond the return.
  const BuiltinStringSample sample{data};
  return dds_DataWriter_write_w_timestamp(self, &sample, handle, source_timestamp);
}

// Makes ten functions for a type T by pasting its name: T = Bytes gives dds_BytesDataWriter_write,
// which takes a const dds_Bytes pointer. Each body is one call of the matching generic function.
// The typed signature lets the compiler check the caller's sample, but nothing at run time
// compares T with the writer's type, and null pointers and handles go through as given. A `//`
// comment inside the macro would swallow the lines joined after it, so notes belong above it.
#define KORVO_BUILTIN_WRITER(T)                                                                                        \
  dds_ReturnCode_t dds_##T##DataWriter_write(dds_DataWriter *self, const dds_##T *data, dds_InstanceHandle_t h) {      \
    return dds_DataWriter_write(self, data, h);                                                                        \
  }                                                                                                                    \
  dds_ReturnCode_t dds_##T##DataWriter_write_w_timestamp(dds_DataWriter *self, const dds_##T *data,                    \
                                                         dds_InstanceHandle_t h, const dds_Time_t *ts) {               \
    return dds_DataWriter_write_w_timestamp(self, data, h, ts);                                                        \
  }                                                                                                                    \
  dds_InstanceHandle_t dds_##T##DataWriter_register_instance(dds_DataWriter *self, const dds_##T *data) {              \
    return dds_DataWriter_register_instance(self, data);                                                               \
  }                                                                                                                    \
  dds_InstanceHandle_t dds_##T##DataWriter_register_instance_w_timestamp(dds_DataWriter *self, const dds_##T *data,    \
                                                                         const dds_Time_t *ts) {                       \
    return dds_DataWriter_register_instance_w_timestamp(self, data, ts);                                               \
  }                                                                                                                    \
  dds_ReturnCode_t dds_##T##DataWriter_unregister_instance(dds_DataWriter *self, const dds_##T *data,                  \
                                                           dds_InstanceHandle_t h) {                                   \
    return dds_DataWriter_unregister_instance(self, data, h);                                                          \
  }                                                                                                                    \
  dds_ReturnCode_t dds_##T##DataWriter_unregister_instance_w_timestamp(dds_DataWriter *self, const dds_##T *data,      \
                                                                       dds_InstanceHandle_t h, const dds_Time_t *ts) { \
    return dds_DataWriter_unregister_instance_w_timestamp(self, data, h, ts);                                          \
  }                                                                                                                    \
  dds_ReturnCode_t dds_##T##DataWriter_dispose(dds_DataWriter *self, const dds_##T *data, dds_InstanceHandle_t h) {    \
    return dds_DataWriter_dispose(self, data, h);                                                                      \
  }                                                                                                                    \
  dds_ReturnCode_t dds_##T##DataWriter_dispose_w_timestamp(dds_DataWriter *self, const dds_##T *data,                  \
                                                           dds_InstanceHandle_t h, const dds_Time_t *ts) {             \
    return dds_DataWriter_dispose_w_timestamp(self, data, h, ts);                                                      \
  }                                                                                                                    \
  dds_ReturnCode_t dds_##T##DataWriter_get_key_value(dds_DataWriter *self, dds_##T *key_holder,                        \
                                                     dds_InstanceHandle_t h) {                                         \
    return dds_DataWriter_get_key_value(self, key_holder, h);                                                          \
  }                                                                                                                    \
  dds_InstanceHandle_t dds_##T##DataWriter_lookup_instance(dds_DataWriter *self, const dds_##T *data) {                \
    return dds_DataWriter_lookup_instance(self, data);                                                                 \
  }
// Three expansions give thirty functions, all inside the extern "C" block so that the pasted names
// keep C linkage. The KeyedString and KeyedBytes sets are what the w_key calls below end in after
// building their sample, so a type in the second macro's list must also be in this one.
// dds::String is absent because its callers pass text, not a sample record.
KORVO_BUILTIN_WRITER(KeyedString)
KORVO_BUILTIN_WRITER(Bytes)
KORVO_BUILTIN_WRITER(KeyedBytes)
#undef KORVO_BUILTIN_WRITER

// The keyed convenience calls; `MAKE(key)` builds the sample.
#define KORVO_BUILTIN_KEYED_WRITER(T, MAKE)                                                                           \
  dds_InstanceHandle_t dds_##T##DataWriter_register_instance_w_key(dds_DataWriter *self, const char *key) {           \
    const auto sample = MAKE(key);                                                                                    \
    return dds_##T##DataWriter_register_instance(self, &sample);                                                      \
  }                                                                                                                   \
  dds_InstanceHandle_t dds_##T##DataWriter_register_instance_w_key_w_timestamp(dds_DataWriter *self, const char *key, \
                                                                               const dds_Time_t *ts) {                \
    const auto sample = MAKE(key);                                                                                    \
    return dds_##T##DataWriter_register_instance_w_timestamp(self, &sample, ts);                                      \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataWriter_unregister_instance_w_key(dds_DataWriter *self, const char *key) {             \
    const auto sample = MAKE(key);                                                                                    \
    return dds_##T##DataWriter_unregister_instance(self, &sample, 0);                                                 \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataWriter_unregister_instance_w_key_w_timestamp(dds_DataWriter *self, const char *key,   \
                                                                             const dds_Time_t *ts) {                  \
    const auto sample = MAKE(key);                                                                                    \
    return dds_##T##DataWriter_unregister_instance_w_timestamp(self, &sample, 0, ts);                                 \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataWriter_dispose_w_key(dds_DataWriter *self, const char *key) {                         \
    const auto sample = MAKE(key);                                                                                    \
    return dds_##T##DataWriter_dispose(self, &sample, 0);                                                             \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataWriter_dispose_w_key_w_timestamp(dds_DataWriter *self, const char *key,               \
                                                                 const dds_Time_t *ts) {                              \
    const auto sample = MAKE(key);                                                                                    \
    return dds_##T##DataWriter_dispose_w_timestamp(self, &sample, 0, ts);                                             \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataWriter_get_key_value_w_key(dds_DataWriter *self, const char *key,                     \
                                                           dds_InstanceHandle_t h) {                                  \
    auto sample = MAKE(key);                                                                                          \
    return dds_##T##DataWriter_get_key_value(self, &sample, h);                                                       \
  }                                                                                                                   \
  dds_InstanceHandle_t dds_##T##DataWriter_lookup_instance_w_key(dds_DataWriter *self, const char *key) {             \
    const auto sample = MAKE(key);                                                                                    \
    return dds_##T##DataWriter_lookup_instance(self, &sample);                                                        \
  }
#define KORVO_KEYED_STRING_OF(key) keyed_string(key, "")
#define KORVO_KEYED_BYTES_OF(key) keyed_bytes(key)
KORVO_BUILTIN_KEYED_WRITER(KeyedString, KORVO_KEYED_STRING_OF)
KORVO_BUILTIN_KEYED_WRITER(KeyedBytes, KORVO_KEYED_BYTES_OF)
#undef KORVO_KEYED_STRING_OF
#undef KORVO_KEYED_BYTES_OF
#undef KORVO_BUILTIN_KEYED_WRITER

dds_ReturnCode_t dds_KeyedStringDataWriter_write_string_w_key(dds_DataWriter *self, const char *key, const char *value,
                                                              dds_InstanceHandle_t handle) {
  // Key and value are borrowed from the caller for the length of the call, and neither is checked
  // for null here.
  const dds_KeyedString sample = keyed_string(key, value);
  // Going through the typed write lets the compiler confirm that the sample is a dds_KeyedString
  // before its address becomes an untyped pointer in the generic call.
  return dds_KeyedStringDataWriter_write(self, &sample, handle);
}

// The same key and value sample as in the call above, sent down the timestamped path; the handle
// and source time are forwarded unchanged.
dds_ReturnCode_t dds_KeyedStringDataWriter_write_string_w_key_w_timestamp(dds_DataWriter *self, const char *key,
                                                                          const char *value,
                                                                          dds_InstanceHandle_t handle,
                                                                          const dds_Time_t *source_timestamp) {
  const dds_KeyedString sample = keyed_string(key, value);
  return dds_KeyedStringDataWriter_write_w_timestamp(self, &sample, handle, source_timestamp);
}

// Turns a slice of a plain byte array into the payload of a keyed sample. Besides the writer's own
// codes it can return BAD_PARAMETER for a negative offset or length, and ERROR when the sequence
// cannot be made.
dds_ReturnCode_t dds_KeyedBytesDataWriter_write_bytes_w_key(dds_DataWriter *self, const char *key, const uint8_t *bytes,
                                                            int32_t offset, int32_t length,
                                                            dds_InstanceHandle_t handle) {
  // Capturing by reference is sound because write_octets runs the lambda before it returns and
  // does not store it, so key, handle and self are still in scope.
  return write_octets(bytes, offset, length, [&](dds_OctetSeq *seq) {
    // The sample has to be built inside the lambda, since the sequence it points at exists only
    // between its creation and its deletion in write_octets.
    const dds_KeyedBytes sample = keyed_bytes(key, seq);
    return dds_KeyedBytesDataWriter_write(self, &sample, handle);
  });
}

// The timestamped twin of the call above. A bad range or a failed sequence returns before the
// lambda runs, so the writer is not called and no sample goes out.
dds_ReturnCode_t dds_KeyedBytesDataWriter_write_bytes_w_key_w_timestamp(dds_DataWriter *self, const char *key,
                                                                        const uint8_t *bytes, int32_t offset,
                                                                        int32_t length, dds_InstanceHandle_t handle,
                                                                        const dds_Time_t *source_timestamp) {
  return write_octets(bytes, offset, length, [&](dds_OctetSeq *seq) {
    const dds_KeyedBytes sample = keyed_bytes(key, seq);
    return dds_KeyedBytesDataWriter_write_w_timestamp(self, &sample, handle, source_timestamp);
  });
}

// The unkeyed form: the sample is a dds_Bytes holding just the sequence, so there is no key
// argument and the handle is forwarded as given.
dds_ReturnCode_t dds_BytesDataWriter_write_w_bytes(dds_DataWriter *self, const uint8_t *bytes, int32_t offset,
                                                   int32_t length, dds_InstanceHandle_t handle) {
  return write_octets(bytes, offset, length, [&](dds_OctetSeq *seq) {
    const dds_Bytes sample{seq};
    return dds_BytesDataWriter_write(self, &sample, handle);
  });
}

// As in the other byte writes, length 0 is valid even with null bytes: offset 2 and length 0 write
// an empty sequence with the given source time.
dds_ReturnCode_t dds_BytesDataWriter_write_w_bytes_w_timestamp(dds_DataWriter *self, const uint8_t *bytes,
                                                               int32_t offset, int32_t length,
                                                               dds_InstanceHandle_t handle,
                                                               const dds_Time_t *source_timestamp) {
  return write_octets(bytes, offset, length, [&](dds_OctetSeq *seq) {
    const dds_Bytes sample{seq};
    return dds_BytesDataWriter_write_w_timestamp(self, &sample, handle, source_timestamp);
  });
}

}  // extern "C"
