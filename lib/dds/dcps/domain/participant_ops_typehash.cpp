// The participant's type hash of a type metastring and its own SPDP data as
// a big-endian parameter list (what the security plug-in authenticates).
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>

#include "config.h"
#include "domain_log_internal.h"
#include "participant.h"
#include "rtps_param.h"
#include "rtps_param_values.h"
#include "typeobject.h"

namespace {

using korvo::xtypes::EK_COMPLETE;
using korvo::xtypes::type_object_meta;
using korvo::xtypes::TypeObject_create_from_cdr_meta;
using korvo::xtypes::TypeObject_serialize;

uint32_t typehash_method() {
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  return config == nullptr ? CONFIG_TYPEHASH_METASTRING : config->extra.typehash_method;
}

void md5_of(const void *bytes, uint64_t length, uint8_t hash[16]) {
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, bytes, length);
  crypto_md5_final(hash, &md5);
}

bool hash_metastring(const cdr_meta *meta, uint8_t hash[16]) {
  char *text = cdr_to_string(meta);
  if (text == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Failed to extract metastring");
    return false;
  }
  md5_of(text, std::strlen(text), hash);
  std::free(text);
  return true;
}

bool hash_type_object(const cdr_meta *meta, uint8_t hash[16]) {
  void *object = TypeObject_create_from_cdr_meta(meta, EK_COMPLETE);
  if (object == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant Failed to allocate TypeObject");
    return false;
  }
  uint32_t size = 0;
  uint8_t *bytes = TypeObject_serialize(object, &size);
  cdr_free(type_object_meta(), object);
  if (bytes == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant Failed to allocate memory");
    return false;
  }
  md5_of(bytes, size, hash);
  std::free(bytes);
  return true;
}

// ---- Serialized participant data --------------------------------------------------

inline constexpr uint8_t VENDOR_ID[2] = {0x01, 0x11};

// A locator of the participant's own interface family: the unicast ones carry
// the interface address, the multicast ones their group. An address text that
// does not parse leaves the address zero.
rtps_Locator locator_of(const char *address, uint16_t port, int32_t family) {
  rtps_Locator locator{};
  locator.port = port;
  in6_addr v6{};
  in_addr v4{};
  if (family == 6 && inet_pton(AF_INET6, address, &v6) == 1) {
    locator.kind = RTPS_LOCATOR_KIND_UDPv6;
    std::memcpy(locator.address, &v6, 16);
  } else {
    locator.kind = RTPS_LOCATOR_KIND_UDPv4;
    if (inet_pton(AF_INET, address, &v4) == 1) std::memcpy(locator.address + 12, &v4, 4);
  }
  return locator;
}

// The parameter records of one list; freed unless handed to the serializer.
struct ParameterArray {
  rtps_Parameter *items[RTPS_PARAMETER_ARRAY_MAX] = {};
  uint32_t count = 0;
  bool ok = true;
  void add(rtps_Parameter *parameter) {
    if (ok)
      ok = rtps_Parameter_add(items, &count, parameter);
    else
      std::free(parameter);
  }
  ~ParameterArray() {
    for (uint32_t i = 0; i < count; ++i) std::free(items[i]);
  }
};

}  // namespace

extern "C" {

bool dds_DomainParticipant_generate_typehash(dds_DomainParticipant *self, const char *metastring, uint8_t hash[16]) {
  if (self == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: self");
    return false;
  }
  if (metastring == nullptr || hash == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: %s", metastring == nullptr ? "metastring" : "hash");
    return false;
  }
  cdr_meta *meta = nullptr;
  if (cdr_parse(&meta, metastring) < 1 || meta == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Failed to load CDR metadata");
    return false;
  }
  bool ok = true;
  switch (typehash_method()) {
    case CONFIG_TYPEHASH_TYPEOBJECT:
      ok = hash_type_object(meta, hash);
      break;
    case CONFIG_TYPEHASH_NONE:
      std::memset(hash, 0, 16);
      break;
    default:
      ok = hash_metastring(meta, hash);
      break;
  }
  cdr_free_meta(meta);
  return ok;
}

uint32_t DomainParticipant_get_serialized_pdp_be(dds_DomainParticipant *self, void * /*unused*/, uint8_t *buffer,
                                                 uint32_t capacity) {
  if (self == nullptr || buffer == nullptr) return 0;
  const Config *config = std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
  RTPSIO *io = &self->rtps.io;
  const int32_t family = rtps_participant_family(&self->rtps);
  char own_address[46] = {};
  {
    // The interface record changes under the network watcher; take one copy.
    const arch_nicinfo nic = self->rtps.nic;
    std::memcpy(own_address, nic.address, sizeof own_address - 1);
  }

  ParameterArray list;
  list.add(rtps_ProtocolVersion_alloc_be(2, 3));
  list.add(rtps_VendorId_alloc_be(VENDOR_ID));
  const struct {
    uint16_t pid;
    const RTPSEngine *engine;
    bool multicast;
  } channels[] = {
      {PID_METATRAFFIC_MULTICAST_LOCATOR, &io->meta_multicast, true},
      {PID_METATRAFFIC_UNICAST_LOCATOR, &io->meta_unicast, false},
      {PID_DEFAULT_MULTICAST_LOCATOR, &io->user_multicast, true},
      {PID_DEFAULT_UNICAST_LOCATOR, &io->user_unicast, false},
  };
  for (const auto &c : channels) {
    char address[46] = {};
    uint16_t port = 0;
    rtps_io_read_channel(io, c.engine, address, &port);
    const char *text = c.multicast || own_address[0] == '\0' ? address : own_address;
    const rtps_Locator locator = locator_of(text, port, family);
    list.add(rtps_Locator_alloc_be(c.pid, &locator));
  }
  list.add(rtps_Duration_alloc_be(PID_PARTICIPANT_LEASE_DURATION,
                                  config != nullptr ? config->lease_duration : uint64_t(10) * 1000000000u));
  list.add(rtps_GUID_alloc_be(PID_PARTICIPANT_GUID, self->rtps.guid_prefix, PARTICIPANT_ENTITY_ID));
  list.add(rtps_BuiltinEndpointSet_alloc_be(PID_BUILTIN_ENDPOINT_SET, self->builtin_endpoint_set));
  if (self->qos.user_data.size > 0) list.add(rtps_UserData_alloc_be(&self->qos.user_data));
  list.add(rtps_Sentinel_alloc_be());
  if (!list.ok) return 0;

  const uint32_t length = rtps_Parameter_get_length(list.items, list.count, false);
  if (capacity < 4 || length > capacity - 4) return 0;
  static constexpr uint8_t PL_CDR_BE[4] = {0x00, 0x02, 0x00, 0x00};
  std::memcpy(buffer, PL_CDR_BE, 4);
  if (rtps_serialize_PL_BE(buffer + 4, capacity - 4, list.items, list.count, true) != 0) return 0;
  list.count = 0;
  return length;
}

}  // extern "C"
