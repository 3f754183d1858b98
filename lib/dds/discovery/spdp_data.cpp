// The participant's DATA(p): one parameter-list builder for both byte orders,
// the record the SPDP writer sends, and the big-endian form the security
// plug-in is shown.
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "data.h"
#include "rtps_writer.h"
#include "pthread_guard.h"
#include "rtps_participant.h"
#include "ref.h"
#include "rtps_io.h"
#include "rtps_message.h"
#include "rtps_param.h"
#include "rtps_param_values.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "spdp.h"
#include "spdp_internal.h"

namespace {

// Builds the participant's announcement from its live state. spdp_collect_parameters reads
// locators, lease, QoS and flags into an array of allocated parameters, and two callers serialise
// it: create_spdp_data in little-endian into a record ready to send, and
// Spdp_get_serialized_pdp_be in big-endian into a caller's buffer. Disposals use just
// spdp_new_record, which supplies the ids, timestamp and key hash. Network channels and QoS can
// change while a list is built, so both are read as consistent copies.
constexpr uint8_t VENDOR_ID[2] = {0x01, 0x11};

// Monitoring flags words announced, in announcement order: participant,
// writer and reader descriptions, then their statistics (indexes into the
// configuration's flags words).
constexpr uint32_t MONITORING_ANNOUNCED[6] = {0, 3, 4, 6, 9, 10};

// The acquire load makes the fields written before the pointer was published visible to the
// reader. Null is possible, and the callers fall back to defaults or leave the parameter out.
const Config *config() {
  return std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
}

// A locator of the participant's family from an address text; an address
// that does not parse stays zero.
rtps_Locator locator_of(const char *address, uint32_t port, int32_t family) {
  rtps_Locator locator{};
  locator.port = port;
  if (family == 6) {
    locator.kind = RTPS_LOCATOR_KIND_UDPv6;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address, &v6) == 1) std::memcpy(locator.address, &v6, 16);
  } else {
    locator.kind = RTPS_LOCATOR_KIND_UDPv4;
    in_addr v4{};
    // An IPv4 address takes the last four of the 16 bytes, already in network order; the first
    // twelve stay zero.
    if (inet_pton(AF_INET, address, &v4) == 1) std::memcpy(locator.address + 12, &v4, 4);
  }
  return locator;
}

// The configured source address of the participant's domain, else the one
// configured for every domain, else null.
const char *source_address(const Config *cfg, uint32_t domain_id) {
  if (cfg == nullptr) return nullptr;
  // Slot 0 holds the address for all domains, so domain d is found in slot d + 1: domain 0 reads
  // slot 1. A domain beyond the table, or one with an empty slot, falls through to slot 0.
  if (domain_id + 1 < CONFIG_DOMAIN_SLOTS && cfg->source_locators[domain_id + 1] != nullptr)
    return cfg->source_locators[domain_id + 1];
  return cfg->source_locators[0];
}

// The four own locators in announcement order (metatraffic multicast and
// unicast, default multicast and unicast), as one consistent copy: read
// again under the I/O lock when the network watcher swapped channels
// meanwhile.
void own_locators(RtpsParticipant *participant, rtps_Locator (&out)[4]) {
  RTPSIO *io = &participant->rtps.io;
  const int32_t family = rtps_participant_family(&participant->rtps);
  // Even entries are multicast and odd ones unicast. The copy below relies on this for its
  // multicast test, and the caller pairs the same order with its parameter ids.
  const RTPSEngine *engines[4] = {&io->meta_multicast, &io->meta_unicast, &io->user_multicast, &io->user_unicast};
  char own_address[46] = {};
  // Configured source addresses apply to IPv4 alone; an IPv6 participant announces what its
  // interface and channels report.
  const char *source = family == 4 ? source_address(config(), participant->domain_id) : nullptr;
  auto copy = [&] {
    {
      const arch_nicinfo nic = rtps_participant_nic(&participant->rtps);
      // Copies one byte less than the buffer holds, so the text stays terminated by the zero the
      // array was initialised with.
      std::memcpy(own_address, nic.address, sizeof own_address - 1);
    }
    for (int i = 0; i < 4; ++i) {
      char address[46] = {};
      uint16_t port = 0;
      rtps_io_read_channel(io, engines[i], address, &port);
      const bool multicast = i % 2 == 0;
      // Without a configured source, a multicast locator takes the address of its channel and a
      // unicast one the interface's own address. While the interface address is empty, the
      // channel's address stands in for it.
      const char *text = source != nullptr ? source : multicast || own_address[0] == '\0' ? address : own_address;
      out[i] = locator_of(text, port, family);
    }
  };
  std::atomic_ref<int32_t> generation(io->generation);
  // The usual case runs without the I/O lock. A changed generation means the four entries may mix
  // old and new channels, so all of them, and the interface address with them, are read again
  // while the lock keeps the channels still.
  const int32_t before = generation.load();
  copy();
  if (generation.load() != before) {
    korvo::MutexGuard guard(&io->lock);
    copy();
  }
}

// The shared-memory locator: kind 16, the port mark, the pool size (64-bit
// little-endian) in address bytes 0 to 7, the default unicast locator's last
// eight address bytes behind it.
rtps_Locator shm_locator(const RtpsParticipant *participant, const rtps_Locator &default_unicast) {
  rtps_Locator locator{};
  locator.kind = SPDP_SHM_LOCATOR_KIND;
  locator.port = SPDP_SHM_LOCATOR_PORT;
  const uint64_t size = participant->rtps.io.shm.pool.shm.size;
  for (int i = 0; i < 8; ++i) locator.address[i] = uint8_t(size >> (8 * i));
  std::memcpy(locator.address + 8, default_unicast.address + 8, 8);
  return locator;
}

// Shared memory is announced when it is configured, enabled for this participant and its pool is
// mapped. Testing the pool's base last keeps a participant whose pool could not be opened from
// advertising one.
bool own_pool_open(const RtpsParticipant *participant) {
  const Config *cfg = config();
  return cfg != nullptr && cfg->data.shmem_size != 0 && participant->rtps.io.params.shm != 0 &&
         participant->rtps.io.shm.pool.base != nullptr;
}

// Two bits per announced monitoring row: publication, subscription.
uint32_t monitoring_flags(const Config *cfg) {
  if (cfg == nullptr || cfg->monitoring.enabled == 0) return 0;
  uint32_t flags = 0;
  for (uint32_t i = 0; i < 6; ++i) {
    const int32_t f = cfg->monitoring.flags[MONITORING_ANNOUNCED[i]];
    // Row i owns bits 2i and 2i + 1. Index 4 of the configuration is row 2, so publishing it sets
    // bit 4 (0x10) and subscribing to it sets bit 5 (0x20).
    if ((f & CONFIG_MONITOR_PUBLISH) != 0) flags |= 1u << (2 * i);
    if ((f & CONFIG_MONITOR_SUBSCRIBE) != 0) flags |= 1u << (2 * i + 1);
  }
  return flags;
}

// The announcement's inline QoS: the participant's key hash and the sentinel.
bool set_key_hash(Data *data, const uint8_t prefix[12], uint32_t status_info) {
  rtps_Parameter *params[3] = {};
  uint32_t count = 0;
  bool ok = rtps_Parameter_add(params, &count, rtps_KeyHash_alloc(prefix, PARTICIPANT_ENTITY_ID));
  // Status info is added for a disposal; an ordinary announcement passes 0 and carries the key
  // hash and the sentinel alone.
  if (ok && status_info != 0) ok = rtps_Parameter_add(params, &count, rtps_StatusInfo_alloc(status_info));
  const uint32_t length = rtps_Parameter_get_length(params, count, true);
  DataRef *ref = ok ? DataRef_create_w_pool(length) : nullptr;
  // Covers a failed parameter, a failed buffer and a failed encoding at once. The buffer reference
  // and the parameters are released here, and `data` has not been touched yet, so the caller can
  // free it as usual.
  if (ref == nullptr || rtps_serialize_PL(ref->memory, length, params, count, true) != rtps_RETCODE_OK) {
    if (ref != nullptr) DataRef_release(ref, nullptr, nullptr);
    for (uint32_t i = 0; i < count; ++i) std::free(params[i]);
    return false;
  }
  data->sample.inline_qos = ref;
  data->sample.inline_qos_length = length;
  return true;
}

// The security plug-in's own parameters; false when it refuses them.
template <typename Add>
bool add_security_parameters(RtpsParticipant *participant, bool le, Add &add) {
  SECURITY_PLUGIN_API *api = security_plugin();
  void *handle = participant->rtps.security_handle;
  // No security handle, no plug-in or no such hook counts as success: the participant just has
  // nothing to add.
  if (handle == nullptr || api == nullptr || api->generate_pdp_parameter == nullptr) return true;
  uint8_t scratch[4096];
  uint32_t budget = sizeof scratch;
  const uint8_t *const *parameters = nullptr;
  uint16_t count = 0;
  if (!api->generate_pdp_parameter(handle, 0, scratch, &budget, &parameters, &count)) return false;
  // A parameter that cannot be added shows in the caller's `ok`, which `add` holds by reference,
  // not in the return value here. False is kept for a refusal by the plug-in.
  for (uint16_t i = 0; i < count && parameters != nullptr; ++i)
    add(le ? rtps_PmdParameter_alloc(parameters[i]) : rtps_PmdParameter_alloc_be(parameters[i]));
  return true;
}

}  // namespace

bool spdp_collect_parameters(RtpsParticipant *participant, const uint8_t *peer, bool le, rtps_Parameter **array,
                             uint32_t *count) {
  const Config *cfg = config();
  bool ok = true;
  // The arguments are allocated before `add` runs, so after a first failure each later parameter
  // is freed on arrival instead of being stored. The builder can therefore run on without a check
  // after every call, and `ok` keeps the failure to the end.
  auto add = [&](rtps_Parameter *p) {
    if (ok)
      ok = rtps_Parameter_add(array, count, p);
    else
      std::free(p);
  };
  add(le ? rtps_ProtocolVersion_alloc(2, 3) : rtps_ProtocolVersion_alloc_be(2, 3));
  add(le ? rtps_VendorId_alloc(VENDOR_ID) : rtps_VendorId_alloc_be(VENDOR_ID));
  rtps_Locator locators[4];
  own_locators(participant, locators);
  static constexpr uint16_t LOCATOR_PIDS[4] = {PID_METATRAFFIC_MULTICAST_LOCATOR, PID_METATRAFFIC_UNICAST_LOCATOR,
                                               PID_DEFAULT_MULTICAST_LOCATOR, PID_DEFAULT_UNICAST_LOCATOR};
  for (int i = 0; i < 4; ++i)
    add(le ? rtps_Locator_alloc(LOCATOR_PIDS[i], &locators[i]) : rtps_Locator_alloc_be(LOCATOR_PIDS[i], &locators[i]));
  if (own_pool_open(participant)) {
    // The default unicast locator, entry 3, lends its last eight address bytes; for IPv4 these
    // include the address itself in bytes 12 to 15.
    const rtps_Locator shm = shm_locator(participant, locators[3]);
    add(le ? rtps_Locator_alloc(PID_SHM_PARTICIPANT_LOCATOR, &shm)
           : rtps_Locator_alloc_be(PID_SHM_PARTICIPANT_LOCATOR, &shm));
  }
  // The lease tells peers how long to keep this participant without hearing from it, so it has to
  // stay longer than the interval at which announcements are sent.
  const uint64_t lease = cfg != nullptr ? cfg->lease_duration : 10 * CONFIG_NSEC_PER_SEC;
  add(le ? rtps_Duration_alloc(PID_PARTICIPANT_LEASE_DURATION, lease)
         : rtps_Duration_alloc_be(PID_PARTICIPANT_LEASE_DURATION, lease));
  const uint8_t *prefix = participant->rtps.guid_prefix;
  add(le ? rtps_GUID_alloc(PID_PARTICIPANT_GUID, prefix, PARTICIPANT_ENTITY_ID)
         : rtps_GUID_alloc_be(PID_PARTICIPANT_GUID, prefix, PARTICIPANT_ENTITY_ID));
  if (peer != nullptr)
    add(le ? rtps_GUID_alloc(PID_VENDOR_GUID, peer, PARTICIPANT_ENTITY_ID)
           : rtps_GUID_alloc_be(PID_VENDOR_GUID, peer, PARTICIPANT_ENTITY_ID));
  add(le ? rtps_BuiltinEndpointSet_alloc(PID_BUILTIN_ENDPOINT_SET, participant->builtin_endpoint_set)
         : rtps_BuiltinEndpointSet_alloc_be(PID_BUILTIN_ENDPOINT_SET, participant->builtin_endpoint_set));
  // The application may set the QoS meanwhile: its user data is read under
  // the lock set_qos swaps the record under.
  dds_UserDataQosPolicy user_data =
      DomainParticipant_read_qos(participant, [](const dds_DomainParticipantQos &qos) { return qos.user_data; });
  if (user_data.size != 0) add(le ? rtps_UserData_alloc(&user_data) : rtps_UserData_alloc_be(&user_data));
  // The hash lives in the configuration and the id in the participant, so both must exist before
  // either parameter is announced.
  if (participant->static_discovery != nullptr && cfg != nullptr) {
    add(le ? rtps_MD5_alloc(PID_STATIC_DISCOVERY_HASH, cfg->static_discovery.hash)
           : rtps_MD5_alloc_be(PID_STATIC_DISCOVERY_HASH, cfg->static_discovery.hash));
    add(le ? rtps_String_alloc(PID_PARTICIPANT_STRING, participant->static_discovery_id)
           : rtps_String_alloc_be(PID_PARTICIPANT_STRING, participant->static_discovery_id));
  }
  add(le ? rtps_ProductVersion_alloc(SPDP_PRODUCT_VERSION) : rtps_ProductVersion_alloc_be(SPDP_PRODUCT_VERSION));
  // The plug-in is not asked once a parameter has failed. A refusal returns at once, before the
  // sentinel, and the parameters collected so far are left for the caller to free by `count`.
  if (ok && !add_security_parameters(participant, le, add)) return false;
  // An absent parameter means no monitoring topics, so a zero word is left out rather than sent.
  if (const uint32_t flags = monitoring_flags(cfg); flags != 0)
    add(le ? rtps_BuiltinEndpointSet_alloc(PID_VENDOR_ENDPOINT_SET, flags)
           : rtps_BuiltinEndpointSet_alloc_be(PID_VENDOR_ENDPOINT_SET, flags));
  add(le ? rtps_Sentinel_alloc() : rtps_Sentinel_alloc_be());
  return ok;
}

// With the counter at 0 the first announcement carries 1. Without `raise` the value repeats, so
// periodic announcements keep one number until a change is counted.
uint64_t spdp_sequence_number(RtpsParticipant *participant, bool raise) {
  // Sequence numbers start at 1: 0 is no valid RTPS sequence number.
  return DomainParticipant_announcement_sequence(participant, raise) + 1;
}

Data *spdp_new_record(RtpsParticipant *participant, uint32_t status_info) {
  Data *data = Data_alloc();
  if (data == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_FATAL, "DataWriter out of memory: cannot allocate data");
    return nullptr;
  }
  std::memcpy(data->source_prefix, participant->rtps.guid_prefix, sizeof data->source_prefix);
  data->writer_id = SPDP_WRITER_ENTITY_ID;
  data->reader_id = SPDP_READER_ENTITY_ID;
  data->source_timestamp = rtps_time();
  data->kind = RTPS_KIND_DATA;
  // The key hash is made from the participant's own prefix. A disposal has no payload, so this
  // inline QoS is where it names the participant that leaves.
  if (!set_key_hash(data, participant->rtps.guid_prefix, status_info)) {
    Data_free(data);
    return nullptr;
  }
  return data;
}

Data *BuiltinParticipantWriter_create_spdp_data(RtpsWriter *writer, const uint8_t *peer) {
  if (writer == nullptr) return nullptr;
  RtpsParticipant *participant = writer->participant;
  Data *data = spdp_new_record(participant, 0);
  if (data == nullptr) return nullptr;
  // Building an announcement is not a change in itself, so the counter is read and not raised.
  data->sample.sequence_number = int64_t(spdp_sequence_number(participant, false));

  rtps_Parameter *params[RTPS_PARAMETER_ARRAY_MAX] = {};
  uint32_t count = 0;
  const bool ok = spdp_collect_parameters(participant, peer, true, params, &count);
  const uint32_t length = ok ? rtps_Parameter_get_length(params, count, true) : 0;
  // Four bytes in front of the list hold the encapsulation header. Widening to size_t keeps the
  // sum from wrapping in 32 bits.
  auto *bytes = ok ? static_cast<uint8_t *>(Data_alloc_serialized_dirty(data, 4 + size_t(length))) : nullptr;
  static constexpr uint8_t PL_CDR_LE[4] = {0x00, 0x03, 0x00, 0x00};
  // The encapsulation identifier tells the receiver the byte order of the list behind it, so it
  // must agree with the `true` passed to the builder above.
  if (bytes != nullptr) std::memcpy(bytes, PL_CDR_LE, 4);
  // A null buffer stands for a failed collection as well as a failed allocation. `count` is valid
  // in both cases, so the loop frees what had been collected before the record goes.
  if (bytes == nullptr || rtps_serialize_PL(bytes + 4, length, params, count, true) != rtps_RETCODE_OK) {
    for (uint32_t i = 0; i < count; ++i) std::free(params[i]);
    Data_free(data);
    return nullptr;
  }
  data->sample.payload_is_serialized = 1;
  return data;
}

// Runs the same builder as the sent record, without a solicited peer, so both describe the
// participant with the same set of parameters. It makes no record and leaves the change counter
// alone.
uint32_t Spdp_get_serialized_pdp_be(RtpsParticipant *self, uint8_t *buffer, uint32_t capacity) {
  if (self == nullptr || buffer == nullptr) return 0;
  rtps_Parameter *params[RTPS_PARAMETER_ARRAY_MAX] = {};
  uint32_t count = 0;
  uint32_t result = 0;
  if (spdp_collect_parameters(self, nullptr, false, params, &count)) {
    const uint32_t length = rtps_Parameter_get_length(params, count, false);
    static constexpr uint8_t PL_CDR_BE[4] = {0x00, 0x02, 0x00, 0x00};
    // The first test guards the subtraction: a capacity of 3 would wrap to 4294967295 and let any
    // list pass. A capacity of 1000 leaves 996 bytes for the list.
    if (capacity >= 4 && length <= capacity - 4) {
      std::memcpy(buffer, PL_CDR_BE, 4);
      if (rtps_serialize_PL_BE(buffer + 4, capacity - 4, params, count, true) == rtps_RETCODE_OK) result = length;
    }
  }
  for (uint32_t i = 0; i < count; ++i) std::free(params[i]);
  return result;
}
