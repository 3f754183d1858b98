// The exported read and take calls: argument checks, then one of the two
// paths of datareader_read.cpp; the key calls.
#include <cstring>

#include <korvodds/typesupport.h>
#include <korvodds/xcdr_key.h>

#include "data.h"
#include "datareader.h"
#include "datareader_internal.h"
#include "datareader_read_internal.h"
#include "dcps_log.h"
#include "entity_live.h"
#include "participant.h"
#include "typesupport_key_holder.h"

using korvo::dcps::ReadArgs;

namespace {

// Checks the arguments of the read, take, loan and key calls, then hands the work to the reader's
// internals. A read starts as a ReadArgs built by masks, may be marked by raw or extended, may get
// its masks from a condition or be narrowed to one instance, and ends in get, which runs
// DataReader_get. Single samples go through next_sample instead. Reader state touched here is the
// condition list, under its spin lock, and the instance cache. What a read lends goes back through
// the return call of the same kind, and the reader must still exist then.
bool null_arg(const void *arg, const char *name) {
  if (arg != nullptr) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: %s", name);
  return true;
}

// A reader the application deleted is freed memory: asked before any read.
bool gone(const dds_DataReader *self) {
  return !korvo::dcps::live(self, ENTITY_CLASS_DATAREADER, "DataReader", "self");
}

// Sets only the sample limit, the three state masks and the take flag. The instance, raw and
// extended fields keep whatever defaults ReadArgs declares, and the helpers further down fill them
// where needed.
ReadArgs masks(int32_t max_samples, uint32_t sample_states, uint32_t view_states, uint32_t instance_states, bool take) {
  ReadArgs args;
  args.max_samples = max_samples;
  args.sample_states = sample_states;
  args.view_states = view_states;
  args.instance_states = instance_states;
  args.take = take;
  return args;
}

// Last step of each sequence read and take. The null check has to come before gone, and gone
// before DataReader_get uses the reader. raw_sizes stays null for the typed calls and is passed
// only by the raw ones. The two data sequences are not checked here but go on to DataReader_get as
// given.
dds_ReturnCode_t get(dds_DataReader *self, ReadArgs args, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos,
                     dds_UnsignedLongSeq *raw_sizes = nullptr) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR},
                      [&] { return korvo::dcps::DataReader_get(self, args, data_values, sample_infos, raw_sizes); });
}

// The masks of a read condition, which must be one of this reader's.
dds_ReturnCode_t condition_masks(dds_DataReader *self, const dds_ReadCondition *condition, ReadArgs &args) {
  // A null condition answers dds_RETCODE_ERROR, while a pointer that is not in this reader's list
  // answers dds_RETCODE_BAD_PARAMETER further down.
  if (condition == nullptr) return dds_RETCODE_ERROR;
  bool known = false;
  {
    // The block limits the lock to the walk over the list, which other threads may change.
    korvo::rt::SpinGuard guard(self->readcondition_lock);
    // Only the pointer values are compared, so a condition that does not belong here is turned
    // down without its memory being read. The walk must stop at the first match, because known is
    // assigned anew for each node and a later node would set it back to false.
    for (pn_linkedlist_node *node = self->readconditions->head; node != nullptr && !known; node = node->next)
      known = node->element == condition;
  }
  if (!known) return dds_RETCODE_BAD_PARAMETER;
  // The getters only read the masks; they share the condition table's
  // non-const signature.
  auto *masks = const_cast<dds_ReadCondition *>(condition);
  args.sample_states = DataReader_ReadCondition_get_sample_state_mask(masks);
  args.view_states = DataReader_ReadCondition_get_view_state_mask(masks);
  args.instance_states = DataReader_ReadCondition_get_instance_state_mask(masks);
  return dds_RETCODE_OK;
}

// The null check cannot be left to get, since condition_masks uses the reader's lock and list
// first. The three zeros are placeholders that condition_masks overwrites; if it fails, its code
// is returned and nothing is read.
dds_ReturnCode_t get_w_condition(dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos,
                                 int32_t max_samples, const dds_ReadCondition *condition, bool take) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  ReadArgs args = masks(max_samples, 0, 0, 0, take);
  if (const dds_ReturnCode_t rc = condition_masks(self, condition, args); rc != dds_RETCODE_OK) return rc;
  return get(self, args, data_values, sample_infos);
}

// Narrows a read to one instance. The keyed test comes before the handle test, so an unkeyed
// reader answers dds_RETCODE_ILLEGAL_OPERATION even for handle 0, and a keyed one answers
// dds_RETCODE_BAD_PARAMETER for it.
dds_ReturnCode_t get_instance(dds_DataReader *self, ReadArgs args, dds_InstanceHandle_t handle,
                              dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if (!korvo::dcps::reader_is_keyed(self)) return dds_RETCODE_ILLEGAL_OPERATION;
  if (handle == 0) return dds_RETCODE_BAD_PARAMETER;
  args.instance = handle;
  return get(self, args, data_values, sample_infos);
}

// Steps from one instance to the one after it and reads that one. Unlike get_instance it lets a
// previous handle of 0 through, which is how a walk over the instances begins in DDS; only
// negative handles are refused. A caller walks on by passing the handle it last got, until
// dds_RETCODE_NO_DATA.
dds_ReturnCode_t get_next_instance(dds_DataReader *self, ReadArgs args, dds_InstanceHandle_t previous,
                                   dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos) {
  if (self == nullptr) return dds_RETCODE_ERROR;
  if (!korvo::dcps::reader_is_keyed(self)) return dds_RETCODE_ILLEGAL_OPERATION;
  if (previous < 0) return dds_RETCODE_BAD_PARAMETER;
  // The instance is picked from the previous handle alone. The masks in args play no part until
  // get reads from that instance.
  const rhc_handle next = rhc_get_next_inst(&self->cache, previous);
  if (next == RHC_HANDLE_NIL) return dds_RETCODE_NO_DATA;
  args.instance = next;
  return get(self, args, data_values, sample_infos);
}

// Joins the condition lookup to the instance step. The condition is resolved first, so a foreign
// condition is reported before the keyed test in get_next_instance is made. As in get_w_condition,
// self must be tested before its condition list is used.
dds_ReturnCode_t next_instance_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                           dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                           dds_InstanceHandle_t previous, const dds_ReadCondition *condition,
                                           bool take) {
  if (self == nullptr) return dds_RETCODE_ERROR;
  ReadArgs args = masks(max_samples, 0, 0, 0, take);
  if (const dds_ReturnCode_t rc = condition_masks(self, condition, args); rc != dds_RETCODE_OK) return rc;
  return get_next_instance(self, args, previous, data_values, sample_infos);
}

// Shared by the copying and the lending single-sample calls, with loan choosing between them. A
// null loan means the sample is written to data_value; otherwise a pointer to a lent sample is
// stored through loan and data_value is passed as null. extended must be true exactly when info
// really points to a dds_SampleInfoEx, because the pointer type no longer tells.
dds_ReturnCode_t next_sample(dds_DataReader *self, void *data_value, void **loan, dds_SampleInfo *info, bool take,
                             bool extended) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  // Each mode requires a different argument: copying needs data_value, lending needs info. When
  // copying, a null info is passed on to DataReader_get_next_sample.
  if (loan == nullptr && null_arg(data_value, "a_data_value")) return dds_RETCODE_ERROR;
  if (loan != nullptr && null_arg(info, "a_sample_info")) return dds_RETCODE_ERROR;
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&] {
    return korvo::dcps::DataReader_get_next_sample(self, data_value, loan, info, take, extended);
  });
}

// Marks a read as raw. It sets extended either way, so it overrides an earlier call of the
// extended helper. args is a copy, and the caller must use the returned value.
ReadArgs raw(ReadArgs args, bool extended) {
  args.raw = true;
  args.extended = extended;
  return args;
}

// Asks for dds_SampleInfoEx elements in the info sequence while leaving the samples typed; raw
// reads set the same flag through raw.
ReadArgs extended(ReadArgs args) {
  args.extended = true;
  return args;
}

}  // namespace

extern "C" {

// Reading leaves the samples in the reader, so a later call whose masks admit them can return them
// again.
dds_ReturnCode_t dds_DataReader_read(dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos,
                                     int32_t max_samples, dds_SampleStateMask sample_states,
                                     dds_ViewStateMask view_states, dds_InstanceStateMask instance_states) {
  return get(self, masks(max_samples, sample_states, view_states, instance_states, false), data_values, sample_infos);
}

// Differs from dds_DataReader_read only in the take flag, which removes the returned samples from
// the reader.
dds_ReturnCode_t dds_DataReader_take(dds_DataReader *self, dds_DataSeq *data_values, dds_SampleInfoSeq *sample_infos,
                                     int32_t max_samples, dds_SampleStateMask sample_states,
                                     dds_ViewStateMask view_states, dds_InstanceStateMask instance_states) {
  return get(self, masks(max_samples, sample_states, view_states, instance_states, true), data_values, sample_infos);
}

// The info sequence has the same type as in a plain read, but its elements are to be used as
// dds_SampleInfoEx, which also carries the seq that dds_DataReader_is_data_consistent compares.
dds_ReturnCode_t dds_DataReader_read_w_sampleinfoex(dds_DataReader *self, dds_DataSeq *data_values,
                                                    dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                    dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                                    dds_InstanceStateMask instance_states) {
  return get(self, extended(masks(max_samples, sample_states, view_states, instance_states, false)), data_values,
             sample_infos);
}

dds_ReturnCode_t dds_DataReader_take_w_sampleinfoex(dds_DataReader *self, dds_DataSeq *data_values,
                                                    dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                    dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                                    dds_InstanceStateMask instance_states) {
  return get(self, extended(masks(max_samples, sample_states, view_states, instance_states, true)), data_values,
             sample_infos);
}

// The condition supplies all three state masks, so the caller gives only the limit. It must have
// been created on this same reader.
dds_ReturnCode_t dds_DataReader_read_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                 dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                 const dds_ReadCondition *a_condition) {
  return get_w_condition(self, data_values, sample_infos, max_samples, a_condition, false);
}

dds_ReturnCode_t dds_DataReader_take_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                 dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                 const dds_ReadCondition *a_condition) {
  return get_w_condition(self, data_values, sample_infos, max_samples, a_condition, true);
}

// The handle must be non-zero and the reader keyed; the masks then select among the samples of
// that one instance.
dds_ReturnCode_t dds_DataReader_read_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                              dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                              dds_InstanceHandle_t a_handle, dds_SampleStateMask sample_states,
                                              dds_ViewStateMask view_states, dds_InstanceStateMask instance_states) {
  return get_instance(self, masks(max_samples, sample_states, view_states, instance_states, false), a_handle,
                      data_values, sample_infos);
}

dds_ReturnCode_t dds_DataReader_take_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                              dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                              dds_InstanceHandle_t a_handle, dds_SampleStateMask sample_states,
                                              dds_ViewStateMask view_states, dds_InstanceStateMask instance_states) {
  return get_instance(self, masks(max_samples, sample_states, view_states, instance_states, true), a_handle,
                      data_values, sample_infos);
}

// previous_handle is the instance to step past, not the one to read: the samples come from the
// instance the cache puts after it.
dds_ReturnCode_t dds_DataReader_read_next_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                                   dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                   dds_InstanceHandle_t previous_handle,
                                                   dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                                   dds_InstanceStateMask instance_states) {
  return get_next_instance(self, masks(max_samples, sample_states, view_states, instance_states, false),
                           previous_handle, data_values, sample_infos);
}

dds_ReturnCode_t dds_DataReader_take_next_instance(dds_DataReader *self, dds_DataSeq *data_values,
                                                   dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                   dds_InstanceHandle_t previous_handle,
                                                   dds_SampleStateMask sample_states, dds_ViewStateMask view_states,
                                                   dds_InstanceStateMask instance_states) {
  return get_next_instance(self, masks(max_samples, sample_states, view_states, instance_states, true), previous_handle,
                           data_values, sample_infos);
}

// Both the condition and the previous handle are checked before anything is read, the condition
// first.
dds_ReturnCode_t dds_DataReader_read_next_instance_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                               dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                               dds_InstanceHandle_t previous_handle,
                                                               const dds_ReadCondition *a_condition) {
  return next_instance_w_condition(self, data_values, sample_infos, max_samples, previous_handle, a_condition, false);
}

dds_ReturnCode_t dds_DataReader_take_next_instance_w_condition(dds_DataReader *self, dds_DataSeq *data_values,
                                                               dds_SampleInfoSeq *sample_infos, int32_t max_samples,
                                                               dds_InstanceHandle_t previous_handle,
                                                               const dds_ReadCondition *a_condition) {
  return next_instance_w_condition(self, data_values, sample_infos, max_samples, previous_handle, a_condition, true);
}

// Ends the loan of a typed read or take. The null sizes and the false flag mark it as typed;
// sequences filled by a raw call go to dds_DataReader_raw_return_loan instead.
dds_ReturnCode_t dds_DataReader_return_loan(dds_DataReader *self, dds_DataSeq *data_values,
                                            dds_SampleInfoSeq *sample_infos) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR},
                      [&] { return DataReader_return_loan(self, data_values, sample_infos, nullptr, false); });
}

// The null loan selects the copying mode, so the sample is written to the caller's data_value and
// there is no loan to return.
dds_ReturnCode_t dds_DataReader_read_next_sample(dds_DataReader *self, void *data_value, dds_SampleInfo *sample_info) {
  return next_sample(self, data_value, nullptr, sample_info, false, false);
}

dds_ReturnCode_t dds_DataReader_take_next_sample(dds_DataReader *self, void *data_value, dds_SampleInfo *sample_info) {
  return next_sample(self, data_value, nullptr, sample_info, true, false);
}

// The cast only fits the shared signature. The last argument, true, tells the callee that the
// larger structure lies behind the pointer, so the two must be changed together.
dds_ReturnCode_t dds_DataReader_take_next_sample_w_info_ex(dds_DataReader *self, void *data_value,
                                                           dds_SampleInfoEx *sample_info) {
  return next_sample(self, data_value, nullptr, reinterpret_cast<dds_SampleInfo *>(sample_info), true, true);
}

// Lends one sample instead of copying it; the pointer stored in sample goes back through
// dds_DataReader_return_loaned_sample.
dds_ReturnCode_t dds_DataReader_read_next_loaned_sample(dds_DataReader *self, void **sample,
                                                        dds_SampleInfoEx *sample_info) {
  // This test has to be made here: next_sample takes a null loan as a request to copy, and would
  // then complain about data_value, which the caller never passed.
  if (null_arg(sample, "sample")) return dds_RETCODE_ERROR;
  return next_sample(self, nullptr, sample, reinterpret_cast<dds_SampleInfo *>(sample_info), false, true);
}

dds_ReturnCode_t dds_DataReader_take_next_loaned_sample(dds_DataReader *self, void **sample,
                                                        dds_SampleInfoEx *sample_info) {
  if (null_arg(sample, "sample")) return dds_RETCODE_ERROR;
  return next_sample(self, nullptr, sample, reinterpret_cast<dds_SampleInfo *>(sample_info), true, true);
}

// Takes the pointer that a lending single-sample call handed out. A null or deleted reader is the
// only failure reported; release_lent gives no result to pass on.
dds_ReturnCode_t dds_DataReader_return_loaned_sample(dds_DataReader *self, void *sample) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  korvo::guard([&] { korvo::dcps::release_lent(self, sample); });
  return dds_RETCODE_OK;
}

// Tells whether a lent sample still holds the data its info describes. Call it after using the
// data, since a slot may be refilled right after a true answer. For instance, if the info has seq
// 7 and the slot now holds sample 8, the answer is false. Any null argument also gives false.
bool dds_DataReader_is_data_consistent(dds_DataReader *self, void *sample, const dds_SampleInfoEx *sample_info) {
  if (null_arg(self, "self") || sample == nullptr || sample_info == nullptr) return false;
  // Only a sample lent from a shared pool slot can be overwritten; it
  // carries the sequence number of the sample last placed in it. A dynamic
  // sample is lent without a stream head in front of it.
  const dds_TypeSupport *type = korvo::dcps::topic_type_support(self->topic);
  // Must come before the head is computed, because stepping back from a dynamic sample would read
  // memory that is not a stream head.
  if (type == nullptr || type->dynamic != 0) return true;
  // The head lies directly before the sample, so the pointer must be exactly the one that was
  // lent, not the address of a member inside it.
  const auto *head =
      reinterpret_cast<const DataStreamRef *>(static_cast<const uint8_t *>(sample) - DATASTREAM_HEAD_SIZE);
  // Without the in-place flag the sample is not in a shared slot, so no sequence number needs
  // comparing.
  if ((head->flags & DATASTREAM_IN_PLACE) == 0) return true;
  return head->sequence_number == sample_info->seq;
}

// The answer is the same for every argument, null included, because self is not looked at.
bool dds_DataReader_is_data_sharing_enabled(dds_DataReader *self) {
  (void)self;
  return true;
}

// Returns samples in raw form, with their sizes in raw_data_sizes. The false given to raw keeps
// the infos plain.
dds_ReturnCode_t dds_DataReader_raw_read(dds_DataReader *self, dds_DataSeq *data_values,
                                         dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *raw_data_sizes,
                                         int32_t max_samples, dds_SampleStateMask sample_states,
                                         dds_ViewStateMask view_states, dds_InstanceStateMask instance_states) {
  return get(self, raw(masks(max_samples, sample_states, view_states, instance_states, false), false), data_values,
             sample_infos, raw_data_sizes);
}

dds_ReturnCode_t dds_DataReader_raw_take(dds_DataReader *self, dds_DataSeq *data_values,
                                         dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *raw_data_sizes,
                                         int32_t max_samples, dds_SampleStateMask sample_states,
                                         dds_ViewStateMask view_states, dds_InstanceStateMask instance_states) {
  return get(self, raw(masks(max_samples, sample_states, view_states, instance_states, true), false), data_values,
             sample_infos, raw_data_sizes);
}

// Here the second argument of raw is true, so the infos are the extended kind while the data stays
// raw.
dds_ReturnCode_t dds_DataReader_raw_read_w_sampleinfoex(dds_DataReader *self, dds_DataSeq *data_values,
                                                        dds_SampleInfoSeq *sample_infos,
                                                        dds_UnsignedLongSeq *raw_data_sizes, int32_t max_samples,
                                                        dds_SampleStateMask sample_states,
                                                        dds_ViewStateMask view_states,
                                                        dds_InstanceStateMask instance_states) {
  return get(self, raw(masks(max_samples, sample_states, view_states, instance_states, false), true), data_values,
             sample_infos, raw_data_sizes);
}

dds_ReturnCode_t dds_DataReader_raw_take_w_sampleinfoex(dds_DataReader *self, dds_DataSeq *data_values,
                                                        dds_SampleInfoSeq *sample_infos,
                                                        dds_UnsignedLongSeq *raw_data_sizes, int32_t max_samples,
                                                        dds_SampleStateMask sample_states,
                                                        dds_ViewStateMask view_states,
                                                        dds_InstanceStateMask instance_states) {
  return get(self, raw(masks(max_samples, sample_states, view_states, instance_states, true), true), data_values,
             sample_infos, raw_data_sizes);
}

// Counterpart of the four raw calls. It also takes the sizes sequence they filled, and the true
// flag marks the loan as raw.
dds_ReturnCode_t dds_DataReader_raw_return_loan(dds_DataReader *self, dds_DataSeq *data_values,
                                                dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *raw_data_sizes) {
  if (null_arg(self, "self")) return dds_RETCODE_ERROR;
  if (gone(self)) return dds_RETCODE_ALREADY_DELETED;
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR},
                      [&] { return DataReader_return_loan(self, data_values, sample_infos, raw_data_sizes, true); });
}

// Finds a sample of the instance in the cache and fills key_holder from it. An unkeyed reader
// answers dds_RETCODE_ILLEGAL_OPERATION, an instance without a record dds_RETCODE_BAD_PARAMETER,
// and a failed decode dds_RETCODE_ERROR.
dds_ReturnCode_t dds_DataReader_get_key_value(dds_DataReader *self, void *key_holder, dds_InstanceHandle_t handle) {
  if (null_arg(self, "datareader") || null_arg(key_holder, "key_holder")) return dds_RETCODE_ERROR;
  if (handle == 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: handle");
    return dds_RETCODE_ERROR;
  }
  if (!korvo::dcps::reader_is_keyed(self)) return dds_RETCODE_ILLEGAL_OPERATION;
  return korvo::guard(dds_ReturnCode_t{dds_RETCODE_ERROR}, [&] {
    // The record obtained here has to be released with Data_free on each path past the null test,
    // after decoding is done with it.
    Data *record = rhc_get_data_by_inst(&self->cache, handle);
    if (record == nullptr) return dds_RETCODE_BAD_PARAMETER;
    // The instance's key sample is a whole sample: decoded apart, and only
    // its key members go to the holder (whose previous contents are
    // replaced, not released), so that nothing else is left for the caller
    // to free. A dynamic holder takes the decode itself.
    const dds_TypeSupport *type = korvo::dcps::topic_type_support(self->topic);
    // Stays null if decoding fails, which lets both branches share one release and one error
    // check.
    void *filled = nullptr;
    if (type != nullptr && type->dynamic == 0 && type->meta != nullptr) {
      void *whole = DataReader_deserialize(self, record, nullptr);
      if (whole != nullptr) {
        // The key members must be copied out before the whole sample is freed on the next line.
        TypeSupport_extract_key_holder(type, whole, key_holder);
        dds_TypeSupport_free(type, whole);
        filled = key_holder;
      }
    } else {
      filled = DataReader_deserialize(self, record, key_holder);
    }
    // Comes before the test of filled so that a failed decode releases the record too.
    Data_free(record);
    if (filled == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "DataReader Null pointer: deserialized");
      return dds_RETCODE_ERROR;
    }
    return dds_RETCODE_OK;
  });
}

// Turns the key members of instance_data into a key hash and looks that up in the cache. Returns 0
// for a null argument, an unkeyed reader, a missing type or a key that cannot be hashed, so a
// caller cannot tell these apart.
dds_InstanceHandle_t dds_DataReader_lookup_instance(dds_DataReader *self, const void *instance_data) {
  if (null_arg(self, "self") || null_arg(instance_data, "instance_data")) return 0;
  if (!korvo::dcps::reader_is_keyed(self)) return 0;
  // The return type is spelled out because return 0 alone would make the lambda's type int.
  return korvo::guard(dds_InstanceHandle_t{0}, [&]() -> dds_InstanceHandle_t {
    const dds_TypeSupport *type = korvo::dcps::topic_type_support(self->topic);
    if (type == nullptr) return 0;
    rtps_KeyHash hash{};
    // Both ways of computing the hash are told whether the participant has security on. The lookup
    // goes by hash, so it must be built by the same rules as the stored ones.
    const bool secure = self->participant->rtps.security_handle != nullptr;
    // A type's own extract_key is preferred. Otherwise the hash is computed inside the else-if
    // condition itself: on success that branch is skipped and control falls through to the lookup,
    // while missing meta or a non-zero result returns 0.
    if (type->ops.extract_key != nullptr) {
      type->ops.extract_key(type->ops.context, instance_data, hash, secure ? 1 : 0);
    } else if (type->meta == nullptr || xcdr_get_keyhash(type->meta, instance_data, secure, hash) != 0) {
      return 0;
    }
    return rhc_get_inst(&self->cache, hash);
  });
}

}  // extern "C"
