// Diagnostics of the Data record and two small shared helpers of the RTPS
// layer: return-code texts and the default multicast group.

#include <cstdio>
#include <iterator>

#include <korvodds/arch.h>

#include "data.h"

namespace {

// Values start at character 34: labels are padded to 33 characters.
constexpr int kLabelWidth = 33;

// Pads the label like any other, so a heading line ends in blanks up to the value column and
// carries no value.
void heading(FILE *out, const char *label) {
  std::fprintf(out, "%-*s\n", kLabelWidth, label);
}

// Each value passes through C varargs, so the format must match the promoted argument type
// exactly; a byte arrives as int, which %02x and %02d accept. A label longer than the padding is
// not cut, it only shifts its value.
template <typename... Args>
void item(FILE *out, const char *label, const char *format, Args... args) {
  std::fprintf(out, "%-*s", kLabelWidth, label);
  std::fprintf(out, format, args...);
  std::fputc('\n', out);
}

// Returns null for a kind without a name, which makes Data_dump print the number instead.
const char *kind_name(uint16_t kind) {
  switch (kind) {
    case 0x00:
      return "RTPS_HE";
    case RTPS_KIND_PAD:
      return "PAD";
    case RTPS_KIND_ACKNACK:
      return "ACKNACK";
    case RTPS_KIND_HEARTBEAT:
      return "HEARTBEAT";
    case RTPS_KIND_GAP:
      return "GAP";
    case RTPS_KIND_INFO_TS:
      return "INFO_TS";
    case RTPS_KIND_INFO_SRC:
      return "INFO_SRC";
    case RTPS_KIND_INFO_REPLY_IP4:
      return "INFO_REPLY_IP4";
    case RTPS_KIND_INFO_DST:
      return "INFO_DST";
    case RTPS_KIND_INFO_REPLY:
      return "INFO_REPLY";
    case RTPS_KIND_NACK_FRAG:
      return "NACK_FRAG";
    case RTPS_KIND_HEARTBEAT_FRAG:
      return "HEARTBEAT_FRAG";
    case RTPS_KIND_DATA:
      return "DATA";
    case RTPS_KIND_DATA_FRAG:
      return "DATA_FRAG";
    default:
      return nullptr;
  }
}

struct StateName {
  uint32_t value;
  const char *name;
};
constexpr StateName kSampleStates[] = {{DATA_SAMPLE_READ, "READ"}, {DATA_SAMPLE_NOT_READ, "NOT_READ"}};
constexpr StateName kViewStates[] = {{DATA_VIEW_NEW, "NEW_VIEW"}, {DATA_VIEW_NOT_NEW, "NOT_NEW_VIEW"}};
constexpr StateName kInstanceStates[] = {{DATA_INSTANCE_ALIVE, "ALIVE"},
                                         {DATA_INSTANCE_NOT_ALIVE_DISPOSED, "NOT_ALIVE_DISPOSED"},
                                         {DATA_INSTANCE_NOT_ALIVE_NO_WRITERS, "NOT_ALIVE_NO_WRITERS"}};

// The table's length is deduced from the array, so tables of different sizes share this code. The
// match is exact: a value equal to no entry, say 0x10, is printed as 0x0010 rather than lost.
template <size_t N>
void state_item(FILE *out, const char *label, const StateName (&names)[N], uint32_t value) {
  for (const StateName &s : names) {
    if (s.value == value) return item(out, label, "%s", s.name);
  }
  item(out, label, "0x%04x", value);
}

// Bytes are printed in memory order, whatever the host's byte order: 1 to 12 give "01020304
// 05060708 090a0b0c".
void prefix_item(FILE *out, const char *label, const rtps_GuidPrefix p) {
  item(out, label, "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
       p[8], p[9], p[10], p[11]);
}

}  // namespace

// Prints what every record has first, then the sample part, then the fragment part, returning
// early where a part does not apply. The fields are read here without a lock, so the caller must
// keep the record unchanged meanwhile.
void Data_dump(const Data *data, const char *title, FILE *out) {
  if (data == nullptr || out == nullptr) return;
  // A null title becomes an empty string because %s must not get null. The colour codes are
  // written even when the stream is not a terminal.
  std::fprintf(out, "\x1b[33mData: \x1b[0m%s\n", title != nullptr ? title : "");
  item(out, "  pointer:", "%p", static_cast<const void *>(data));
  item(out, "  vendorId:", "%02d %02d", data->vendor_id[0], data->vendor_id[1]);
  heading(out, "  GuidPrefix:");
  prefix_item(out, "    source:", data->source_prefix);
  prefix_item(out, "    destination:", data->destination_prefix);
  heading(out, "  EntityId:");
  item(out, "    writer:", "0x%08x", data->writer_id);
  item(out, "    reader:", "0x%08x", data->reader_id);
  heading(out, "  Timestamp:");
  // The cast makes the argument match %lu on every platform; where long has 32 bits, the upper
  // half of a larger value is lost.
  item(out, "    source:", "%lu", static_cast<unsigned long>(data->source_timestamp));
  item(out, "    reception:", "%lu", static_cast<unsigned long>(data->timestamp));
  heading(out, "  Submessage:");
  if (const char *name = kind_name(data->kind)) {
    item(out, "    type:", "%s", name);
  } else {
    item(out, "    type:", "0x%02x", data->kind);
  }
  item(out, "    flags:", "0x%02x", data->flags);
  // The sample member is read only past this check; for other kinds the dump ends with the flags.
  if (!Data_is_sample(data)) return;

  const DataSample &s = data->sample;
  // Two hex digits per byte and the terminator: a 16-byte hash needs 33 characters.
  char key[2 * sizeof(rtps_KeyHash) + 1];
  item(out, "      seq:", "%lu", static_cast<unsigned long>(s.sequence_number));
  item(out, "      key:", "%s", arch_hexstring(s.key_hash, sizeof s.key_hash, key));
  item(out, "      parameter size:", "%u", s.inline_qos_length);
  item(out, "      payload size:", "%lu", static_cast<unsigned long>(Data_get_payload_size(data)));
  item(out, "      LIFESPAN expiration time:", "%lu", static_cast<unsigned long>(s.lifespan_expiration));
  state_item(out, "      sample state:", kSampleStates, s.sample_state);
  state_item(out, "      view state:", kViewStates, s.view_state);
  state_item(out, "      instance state:", kInstanceStates, s.instance_state);
  item(out, "      sample rank:", "%d", s.sample_rank);
  if (data->kind != RTPS_KIND_DATA_FRAG) return;
  heading(out, "      Fragment Context:");
  item(out, "        starting num:", "%u", s.fragment_starting_num);
  item(out, "        frags in submsg:", "%u", static_cast<unsigned>(s.fragments_in_submessage));
  item(out, "        frag size:", "%u", s.fragment_size);
  item(out, "        sample size:", "%u", s.sample_size);
}

// The code is the index into the table, so the texts must stay in the numeric order of the codes:
// 2 gives rtps_RETCODE_BAD_PARAMETER, while 7 or -1 gives "Unknown". The result is a static string
// that the caller must not free.
const char *rtps_ReturnCode_to_string(rtps_ReturnCode code) {
  static constexpr const char *kTexts[] = {"rtps_RETCODE_OK",
                                           "rtps_RETCODE_ERROR",
                                           "rtps_RETCODE_BAD_PARAMETER",
                                           "rtps_RETCODE_ILLEGAL_LENGTH",
                                           "rtps_RETCODE_INVALID_MAGIC",
                                           "rtps_RETCODE_OUT_OF_RESOURCES",
                                           "rtps_RETCODE_UNSUPPORTED"};
  if (code < 0 || code >= static_cast<rtps_ReturnCode>(std::size(kTexts))) return "Unknown";
  return kTexts[code];
}

// Never returns null: a missing interface or another family gives an empty string. The family is
// the IP version number, not an AF_ constant.
const char *get_multicast_addr(const arch_nicinfo *nic) {
  if (nic == nullptr) return "";
  switch (nic->family) {
    case 4:
      return "239.255.0.1";
    case 6:
      return "FF12:FF::1";
    default:
      return "";
  }
}
