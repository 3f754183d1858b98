// What the read and take files share: the arguments of one read or take and
// the two paths every exported read call ends in.
#pragma once

#include <cstdint>

#include <korvodds/dcps.h>

#include "rhc.h"

namespace korvo::dcps {

// One read or take: which instance (0: all), how many, the masks, and the form.
struct ReadArgs {
  rhc_handle instance = RHC_HANDLE_NIL;
  int32_t max_samples = 0;
  uint32_t sample_states = 0;
  uint32_t view_states = 0;
  uint32_t instance_states = 0;
  bool take = false;
  bool extended = false;  // dds_SampleInfoEx infos
  bool raw = false;       // serialized payloads and their sizes
};

// The sample record of dds::String, which applications never see: its calls
// take and return the text itself.
struct BuiltinStringSample {
  const char *value;
};

// Keyed reader (kind low four bits 2 or 7); built-in reader (kind 0xC0 bits).
bool reader_is_keyed(const dds_DataReader *reader);
bool reader_is_builtin(const dds_DataReader *reader);

// Read or take into the sequences (raw_sizes for raw reads only).
dds_ReturnCode_t DataReader_get(dds_DataReader *reader, const ReadArgs &args, dds_DataSeq *data_values,
                                dds_SampleInfoSeq *sample_infos, dds_UnsignedLongSeq *raw_sizes);
// One not yet read sample: decoded into caller_sample, or lent through *loan
// (info then a dds_SampleInfoEx).
dds_ReturnCode_t DataReader_get_next_sample(dds_DataReader *reader, void *caller_sample, void **loan,
                                            dds_SampleInfo *info, bool take, bool extended);
// Release a sample lent by the loaned next-sample calls.
void release_lent(dds_DataReader *reader, void *sample);

}  // namespace korvo::dcps
