// Readers of the built-in string and bytes types: thin typed forms of the
// generic reader calls; dds::String is read back as copies of its texts.
#include <cstdlib>
#include <cstring>

#include <korvodds/dcps.h>
#include <korvodds/xtypes.h>

#include "datareader_read_internal.h"
#include "dcps_log.h"

namespace {

// Gives the built-in types their own read and take calls on top of the generic reader. For
// strings, string_read runs a generic read into temporary sequences, copies each text and info to
// the caller's sequences and returns the loan at once, so the caller owns plain heap copies.
// string_next builds on it to fetch one text into a caller's buffer, and free_copies releases such
// copies. The keyed string and bytes calls copy nothing: they forward to the generic calls, so
// what they lend must be returned through the generic loan path.
bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Null pointer: %s", name);
  return true;
}

// Shrinks both sequences to the given lengths and frees what it removes; elements before those
// positions stay. With three texts and texts_from 1 it frees index 2, then index 1. The elements
// must be heap blocks like those string_read appends, and a null text is harmless to std::free.
void free_copies(dds_StringSeq *texts, dds_SampleInfoSeq *infos, uint32_t texts_from, uint32_t infos_from) {
  // Removing from the end leaves the remaining indices unchanged, and the length is read again on
  // each pass because it shrinks.
  while (dds_StringSeq_length(texts) > texts_from)
    std::free(dds_StringSeq_remove(texts, dds_StringSeq_length(texts) - 1));
  while (dds_SampleInfoSeq_length(infos) > infos_from)
    std::free(dds_SampleInfoSeq_remove(infos, dds_SampleInfoSeq_length(infos) - 1));
}

// Read or take through the generic reader, appending copies of the texts and
// of the infos to the caller's sequences.
template <typename Get>
dds_ReturnCode_t string_read(dds_DataReader *self, dds_StringSeq *texts, dds_SampleInfoSeq *infos, int32_t max_samples,
                             Get &&get) {
  // These checks come before anything is allocated, and before get runs, so the callers' lambdas
  // need not test self themselves.
  if (null_arg(self, "self") || null_arg(texts, "data_values") || null_arg(infos, "sample_infos"))
    return dds_RETCODE_ERROR;
  // The temporaries grow as the read appends: an unlimited read does not
  // reserve room for 2^32 elements.
  const uint32_t capacity = max_samples > 0 && max_samples < 64 ? static_cast<uint32_t>(max_samples) : 64;
  // The read gets its own empty sequences, so each element in them belongs to this loan and
  // whatever the caller's sequences already hold is left alone.
  dds_DataSeq *data = dds_DataSeq_create(capacity);
  dds_SampleInfoSeq *lent_infos = dds_SampleInfoSeq_create(capacity);
  if (data == nullptr || lent_infos == nullptr) {
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(lent_infos);
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  // get is one of the generic read or take calls, already bound to its masks or condition. Any
  // code other than dds_RETCODE_OK, such as no data, skips the copying and is returned unchanged.
  dds_ReturnCode_t rc = get(data, lent_infos);
  if (rc == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_DataSeq_length(data) && rc == dds_RETCODE_OK; ++i) {
      // The cast is right only for a reader whose type is the built-in string, so these calls must
      // not be used with readers of other types.
      const auto *sample = static_cast<const korvo::dcps::BuiltinStringSample *>(dds_DataSeq_get(data, i));
      char *text = nullptr;
      // A missing sample or value still produces an entry, with a null text, so that texts and
      // infos keep matching by index. Callers must be ready for null texts.
      if (sample != nullptr && sample->value != nullptr) {
        text = dds_strdup(sample->value);
        if (text == nullptr) rc = dds_RETCODE_OUT_OF_RESOURCES;
      }
      auto *info = static_cast<dds_SampleInfo *>(std::malloc(sizeof(dds_SampleInfo)));
      // Covers two failures: a text that could not be duplicated, where rc is already set, and an
      // info that could not be allocated. Whichever pointer is null, std::free ignores it.
      if (info == nullptr || rc != dds_RETCODE_OK) {
        std::free(text);
        std::free(info);
        rc = dds_RETCODE_OUT_OF_RESOURCES;
        break;
      }
      // The lent info goes back with the loan, so it is copied whole. The plain dds_SampleInfo
      // size is right because get is never one of the extended reads here.
      std::memcpy(info, dds_SampleInfoSeq_get(lent_infos, i), sizeof(dds_SampleInfo));
      // A result of 0 means the sequence could not grow, so neither copy has an owner yet and both
      // are freed here.
      if (dds_StringSeq_add(texts, text) == 0) {
        std::free(text);
        std::free(info);
        rc = dds_RETCODE_OUT_OF_RESOURCES;
      } else if (dds_SampleInfoSeq_add(infos, info) == 0) {
        // By now the text belongs to the caller's sequence, so only the info is freed; freeing the
        // text as well would leave a dangling pointer in texts.
        std::free(info);
        rc = dds_RETCODE_OUT_OF_RESOURCES;
      }
    }
    // Done after the last copy, since the values read in the loop belong to the loan, and before
    // the temporary sequences are deleted, since the call needs them. It also runs when copying
    // failed part way, so the loan does not outlive the call.
    dds_DataReader_return_loan(self, data, lent_infos);
  }
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(lent_infos);
  return rc;
}

// One not yet read text into the caller's buffer of `size` bytes (SIZE_MAX:
// the unchecked fixed interface).
dds_ReturnCode_t string_next(dds_DataReader *self, char *buffer, size_t size, dds_SampleInfo *info, bool take) {
  // Here info is required as well, because it is written whenever a sample arrives.
  if (null_arg(self, "self") || null_arg(buffer, "data_value") || null_arg(info, "sample_info"))
    return dds_RETCODE_ERROR;
  // With a size of 0 there is no room even for the terminator, and size - 1 below would wrap round
  // to the largest size_t.
  if (size == 0) return dds_RETCODE_BAD_PARAMETER;
  // One element is enough in each, as the read below asks for a single sample.
  dds_StringSeq *texts = dds_StringSeq_create(1);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(1);
  // Stays dds_RETCODE_ERROR if either sequence could not be created, because the block that
  // replaces it is then skipped.
  dds_ReturnCode_t rc = dds_RETCODE_ERROR;
  if (texts != nullptr && infos != nullptr) {
    // Asking only for samples not yet read is what makes repeated calls advance: a sample returned
    // by a read counts as read from then on, and a taken one is gone.
    auto get = [&](dds_DataSeq *d, dds_SampleInfoSeq *i) {
      return take ? dds_DataReader_take(self, d, i, 1, dds_NOT_READ_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                        dds_ANY_INSTANCE_STATE)
                  : dds_DataReader_read(self, d, i, 1, dds_NOT_READ_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                        dds_ANY_INSTANCE_STATE);
    };
    rc = string_read(self, texts, infos, 1, get);
    // The length test protects the two lookups at index 0 in case the read succeeds without
    // returning anything.
    if (rc == dds_RETCODE_OK && dds_SampleInfoSeq_length(infos) > 0) {
      std::memcpy(info, dds_SampleInfoSeq_get(infos, 0), sizeof(dds_SampleInfo));
      const char *text = dds_StringSeq_get(texts, 0);
      // For an entry without text the info is filled but the buffer is left as it was, so the
      // caller must not take its contents for a new text.
      if (text != nullptr) {
        const size_t length = std::strlen(text);
        // Leaves one byte for the terminator. With size 4, "abc" has length 3 and fits whole;
        // "abcd" has length 4, so n becomes 3 and the buffer gets "abc". With SIZE_MAX the length
        // is always smaller, so the text is never cut.
        const size_t n = length < size ? length : size - 1;
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
        // A cut text is still delivered and terminated; the code tells the caller that the buffer
        // was too small. The sample has been read or taken all the same, so repeating the call
        // with a larger buffer does not return it again.
        if (n < length) rc = dds_RETCODE_OUT_OF_RESOURCES;
      }
    }
    // The text and info have been copied out to the caller by now, so both temporary copies can
    // go. Deleting the sequences alone is not relied on to free their elements.
    free_copies(texts, infos, 0, 0);
  }
  dds_StringSeq_delete(texts);
  dds_SampleInfoSeq_delete(infos);
  return rc;
}

}  // namespace

extern "C" {

// ---- dds::String readers ----------------------------------------------------------

dds_ReturnCode_t dds_StringDataReader_read(dds_DataReader *self, dds_StringSeq *data_values,
                                           dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                           dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                           dds_InstanceStateMask instance_states) {
  // The lambda captures by reference, which is fine because string_read calls it before returning.
  // max_samples is passed twice: to string_read to size the temporaries, and to the read as the
  // real limit.
  return string_read(self, data_values, sample_infos, max_samples, [&](dds_DataSeq *d, dds_SampleInfoSeq *i) {
    return dds_DataReader_read(self, d, i, max_samples, sample_states, view_states, instance_states);
  });
}

dds_ReturnCode_t dds_StringDataReader_take(dds_DataReader *self, dds_StringSeq *data_values,
                                           dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                           dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                           dds_InstanceStateMask instance_states) {
  // The samples leave the reader, so the copies appended to data_values are what remains of them.
  return string_read(self, data_values, sample_infos, max_samples, [&](dds_DataSeq *d, dds_SampleInfoSeq *i) {
    return dds_DataReader_take(self, d, i, max_samples, sample_states, view_states, instance_states);
  });
}

dds_ReturnCode_t dds_StringDataReader_read_w_condition(dds_DataReader *self, dds_StringSeq *data_values,
                                                       dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                       const dds_ReadCondition *a_condition) {
  // The condition is checked by the generic call, so a null or foreign one comes back as that
  // call's error code, with nothing appended.
  return string_read(self, data_values, sample_infos, max_samples, [&](dds_DataSeq *d, dds_SampleInfoSeq *i) {
    return dds_DataReader_read_w_condition(self, d, i, max_samples, a_condition);
  });
}

dds_ReturnCode_t dds_StringDataReader_take_w_condition(dds_DataReader *self, dds_StringSeq *data_values,
                                                       dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                       const dds_ReadCondition *a_condition) {
  // Works like the read form, but the samples matching the condition are removed from the reader.
  return string_read(self, data_values, sample_infos, max_samples, [&](dds_DataSeq *d, dds_SampleInfoSeq *i) {
    return dds_DataReader_take_w_condition(self, d, i, max_samples, a_condition);
  });
}

dds_ReturnCode_t dds_StringDataReader_read_next_sample(dds_DataReader *self, char *data_value,
                                                       dds_SampleInfo *sample_info) {
  // No size is known here, so the whole text is copied: data_value must have room for the longest
  // text the topic can carry plus its terminator.
  return string_next(self, data_value, SIZE_MAX, sample_info, false);
}

dds_ReturnCode_t dds_StringDataReader_take_next_sample(dds_DataReader *self, char *data_value,
                                                       dds_SampleInfo *sample_info) {
  // The same demand on the buffer holds as for the read form; the sample is also removed from the
  // reader.
  return string_next(self, data_value, SIZE_MAX, sample_info, true);
}

dds_ReturnCode_t dds_StringDataReader_read_next_sample_w_size(dds_DataReader *self, char *data_value, uint32_t size,
                                                              dds_SampleInfo *sample_info) {
  // size counts the terminator, so a buffer of 16 bytes holds texts of up to 15 characters.
  return string_next(self, data_value, size, sample_info, false);
}

dds_ReturnCode_t dds_StringDataReader_take_next_sample_w_size(dds_DataReader *self, char *data_value, uint32_t size,
                                                              dds_SampleInfo *sample_info) {
  // A text that is too long is cut and its sample removed, so the rest of it cannot be fetched
  // afterwards.
  return string_next(self, data_value, size, sample_info, true);
}

// Frees the copies that string_read appended; the reader's own loan was already returned there, so
// self is only checked for null. Both sequences end up empty, including entries from earlier
// reads, so they must hold nothing but such copies. The sequences themselves still belong to the
// caller.
dds_ReturnCode_t dds_StringDataReader_return_loan(dds_DataReader *self, dds_StringSeq *data_values,
                                                  dds_SampleInfoSeq *sample_infos) {
  if (null_arg(self, "self") || null_arg(data_values, "data_values") || null_arg(sample_infos, "sample_infos"))
    return dds_RETCODE_ERROR;
  free_copies(data_values, sample_infos, 0, 0);
  return dds_RETCODE_OK;
}

// ---- KeyedString, Bytes and KeyedBytes readers ----------------------------------------

#define KORVO_BUILTIN_READER(T)                                                                                       \
  dds_ReturnCode_t dds_##T##DataReader_read(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i, int32_t n,    \
                                            dds_SampleStateMask s, dds_ViewStateMask v, dds_InstanceStateMask st) {   \
    return dds_DataReader_read(self, d, i, n, s, v, st);                                                              \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_take(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i, int32_t n,    \
                                            dds_SampleStateMask s, dds_ViewStateMask v, dds_InstanceStateMask st) {   \
    return dds_DataReader_take(self, d, i, n, s, v, st);                                                              \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_read_w_condition(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i,   \
                                                        int32_t n, const dds_ReadCondition *c) {                      \
    return dds_DataReader_read_w_condition(self, d, i, n, c);                                                         \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_take_w_condition(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i,   \
                                                        int32_t n, const dds_ReadCondition *c) {                      \
    return dds_DataReader_take_w_condition(self, d, i, n, c);                                                         \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_read_next_sample(dds_DataReader *self, dds_##T *data, dds_SampleInfo *info) {  \
    return dds_DataReader_read_next_sample(self, data, info);                                                         \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_take_next_sample(dds_DataReader *self, dds_##T *data, dds_SampleInfo *info) {  \
    return dds_DataReader_take_next_sample(self, data, info);                                                         \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_read_instance(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i,      \
                                                     int32_t n, dds_InstanceHandle_t h, dds_SampleStateMask s,        \
                                                     dds_ViewStateMask v, dds_InstanceStateMask st) {                 \
    return dds_DataReader_read_instance(self, d, i, n, h, s, v, st);                                                  \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_take_instance(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i,      \
                                                     int32_t n, dds_InstanceHandle_t h, dds_SampleStateMask s,        \
                                                     dds_ViewStateMask v, dds_InstanceStateMask st) {                 \
    return dds_DataReader_take_instance(self, d, i, n, h, s, v, st);                                                  \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_read_next_instance(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i, \
                                                          int32_t n, dds_InstanceHandle_t h, dds_SampleStateMask s,   \
                                                          dds_ViewStateMask v, dds_InstanceStateMask st) {            \
    return dds_DataReader_read_next_instance(self, d, i, n, h, s, v, st);                                             \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_take_next_instance(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i, \
                                                          int32_t n, dds_InstanceHandle_t h, dds_SampleStateMask s,   \
                                                          dds_ViewStateMask v, dds_InstanceStateMask st) {            \
    return dds_DataReader_take_next_instance(self, d, i, n, h, s, v, st);                                             \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_read_next_instance_w_condition(                                                \
      dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i, int32_t n, dds_InstanceHandle_t h,                  \
      const dds_ReadCondition *c) {                                                                                   \
    return dds_DataReader_read_next_instance_w_condition(self, d, i, n, h, c);                                        \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_take_next_instance_w_condition(                                                \
      dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i, int32_t n, dds_InstanceHandle_t h,                  \
      const dds_ReadCondition *c) {                                                                                   \
    return dds_DataReader_take_next_instance_w_condition(self, d, i, n, h, c);                                        \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_return_loan(dds_DataReader *self, dds_DataSeq *d, dds_SampleInfoSeq *i) {      \
    return dds_DataReader_return_loan(self, d, i);                                                                    \
  }                                                                                                                   \
  dds_ReturnCode_t dds_##T##DataReader_get_key_value(dds_DataReader *self, dds_##T *key_holder,                       \
                                                     dds_InstanceHandle_t h) {                                        \
    return dds_DataReader_get_key_value(self, key_holder, h);                                                         \
  }                                                                                                                   \
  dds_InstanceHandle_t dds_##T##DataReader_lookup_instance(dds_DataReader *self, const dds_##T *data) {               \
    return dds_DataReader_lookup_instance(self, data);                                                                \
  }
// Each use pastes its type name into a full set of functions, so KeyedString yields
// dds_KeyedStringDataReader_read and the rest. The sequences are generic ones holding lent
// samples, unlike the string copies above. Every type gets the instance and key calls; on a reader
// that is not keyed, the generic code answers these with dds_RETCODE_ILLEGAL_OPERATION, or with 0
// for the lookup. No semicolon follows, since the macro expands to complete function definitions.
KORVO_BUILTIN_READER(KeyedString)
KORVO_BUILTIN_READER(Bytes)
KORVO_BUILTIN_READER(KeyedBytes)
#undef KORVO_BUILTIN_READER

}  // extern "C"
