// The participant's life cycle: creation in its steps, enabling, the teardown
// and the final free, and the operations the participant factory reaches it
// through.
#include "dcps_text.h"
#include "participant.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <korvodds/arch.h>
#include <korvodds/typesupport.h>
#include <korvodds/xtypes.h>

#include "config.h"
#include "data.h"
#include "datareader.h"
#include "datawriter.h"
#include "discovery.h"
#include "monitor.h"
#include "remote_participant.h"
#include "spdp.h"
#include "static_discovery.h"
#include "dcps_log.h"
#include "entity_registry.h"
#include "factory.h"
#include "participant_proxy.h"
#include "pthread_guard.h"
#include "persistence_bridge.h"
#include "publisher.h"
#include "qos.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "subscriber.h"
#include "topic.h"
#include "typeobject.h"
#include "entity_live.h"

namespace {

const Config *config() {
  // Reads the global pointer on each call. It can be null, so the callers in this file test it and
  // fall back to a default of their own.
  return KORVODDS_CONFIG;
}

// The configuration enables monitoring.
bool monitoring() {
  return config() != nullptr && config()->monitoring.enabled != 0;
}

// "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x" of a GUID prefix.
struct PrefixText {
  // Holds 24 hex digits, the two spaces between the groups and the terminating zero: 24 + 2 + 1 =
  // 27.
  char text[27];
  explicit PrefixText(const uint8_t *p) {
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x", p[0], p[1], p[2], p[3], p[4],
                  p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
  }
};

// ---- Interface and GUID prefix ----------------------------------------------------

// The configured interface of the domain, else the global one.
const ConfigInterface *configured_interface(const Config *cfg, uint32_t domain_id) {
  if (cfg == nullptr) return nullptr;
  // Entry 0 is the global interface and a domain's own entry sits one above its id: domain 0 uses
  // index 1, domain 5 index 6. The id must already be within range, which DomainParticipant_create
  // checks before it gets here.
  const ConfigInterface *own = &cfg->wire.interfaces[1 + domain_id];
  return own->kind != CONFIG_INTERFACE_UNSET ? own : &cfg->wire.interfaces[0];
}

// The lookup key of the interface: the property, else the configured
// address or name, else none ("auto": the platform layer picks).
const char *interface_key(const ConfigInterface *iface, const dds_StringProperty *props) {
  // The creation property wins over the configuration. Of the configured kinds only an address or
  // a name gives a key; the others fall through to null, which choose_interface treats as a free
  // choice.
  const char *prop = dds_StringProperty_get(props, PARTICIPANT_PROP_INTERFACE_IP);
  if (prop != nullptr) return prop;
  if (iface != nullptr && (iface->kind == CONFIG_INTERFACE_ADDRESS || iface->kind == CONFIG_INTERFACE_NAME))
    return iface->name;
  return nullptr;
}

// The first loopback address that is up, IPv4 before IPv6 (the order of the
// enumeration).
bool find_loopback(arch_nicinfo *out) {
  // The first call passes no buffer and only asks for the number of records, so that the vector
  // can be sized for the second.
  const int32_t count = arch_nicinfo_enumerate(nullptr, 0);
  if (count <= 0) return false;
  std::vector<arch_nicinfo> records(static_cast<size_t>(count));  // zeroed
  const int32_t filled = arch_nicinfo_enumerate(records.data(), count);
  // The bound is what the second call filled, not the first count, because interfaces can vanish
  // in between. A zero or negative answer simply gives no iteration.
  for (int32_t i = 0; i < filled; ++i) {
    const arch_nicinfo &r = records[static_cast<size_t>(i)];
    if (r.loopback && r.up) {
      *out = r;
      return true;
    }
  }
  return false;
}

// The interface the participant binds to. "auto" takes the first interface
// that is up, multicast-capable and not loopback; a host that has none (a
// container, a sandbox) still has its loopback interface, which carries
// multicast to the group joined through it, so the participants of that host
// find each other there.
bool choose_interface(const char *key, arch_nicinfo *out) {
  if (arch_nicinfo_get(key, out)) return true;
  // The loopback fallback applies only when no key was given. An interface that was asked for and
  // is not there must make creation fail; binding to loopback instead would leave a participant
  // that cannot be reached from other hosts.
  return key == nullptr && korvo::guard(false, [&] { return find_loopback(out); });
}

// Writes the lowest byte first whatever the host's byte order: 0x01001234 becomes 34 12 00 01.
void put_le32(uint8_t *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Builds the 12 bytes from three groups of four: the interface address, the time, and the process
// id combined with the domain and participant ids. The time and the process id make the result
// differ between runs, so it cannot be predicted from the configuration.
void DomainParticipant_form_guid_prefix(uint8_t prefix[12], const arch_nicinfo *nic, uint64_t now_ns, uint32_t pid,
                                        uint32_t domain_id, uint16_t participant_id) {
  const uint32_t s = static_cast<uint32_t>(now_ns / 1000000000u);
  const uint32_t n = static_cast<uint32_t>(now_ns % 1000000000u);
  // Swapping the bytes moves the small sum to the far end from the process id. Domain 0 with
  // participant 1 gives 0x01000000; with process id 0x1234 the last four prefix bytes are 34 12 00
  // 01, so both numbers stay readable.
  const uint32_t x = __builtin_bswap32(domain_id + participant_id);
  if (nic->family == 6) {
    // Starts at zero because the result of inet_pton is ignored: an address it cannot parse leaves
    // the bytes zero. Only the last two of the 16 bytes go into the prefix, behind two fixed ones.
    uint8_t addr[16] = {};
    (void)inet_pton(AF_INET6, nic->address, addr);
    prefix[0] = 0x01;
    prefix[1] = 0x11;
    prefix[2] = addr[14];
    prefix[3] = addr[15];
  } else {
    uint8_t addr[4] = {};
    (void)inet_pton(AF_INET, nic->address, addr);
    if ((addr[0] | addr[1] | addr[2] | addr[3]) == 0) {
      static constexpr uint8_t kCore[4] = {0x43, 0x6f, 0x72, 0x65};
      std::memcpy(prefix, kCore, 4);
    } else {
      std::memcpy(prefix, addr, 4);
    }
  }
  put_le32(prefix + 4, s | n);
  put_le32(prefix + 8, pid | x);
}

namespace {

// ---- Built-in endpoints -------------------------------------------------------------

struct BuiltinEndpointRow {
  // The bit of the participant's endpoint set that asks for this row; create_builtin_endpoints
  // skips a row whose bit is clear.
  uint32_t bit;
  BuiltinEndpointSlot slot;
  bool writer;
  uint32_t entity_id;
  dds_Topic *topic_template;  // the template whose name the topic carries
  // The writer flag of the same row decides which of the two types this is cast to, so a writer
  // row must carry writer QoS and a reader row reader QoS. The compiler cannot check it.
  const void *qos;            // dds_DataWriterQos or dds_DataReaderQos
  // Must begin with "dds_", as the failure message drops the first four characters. It is also set
  // as the name of the endpoint itself.
  const char *name;
  // Acted on for writer rows only; on a reader row the value has no effect.
  bool unicast_only;
};

// In creation order. The secure rows are created only with a security
// handle (their bits are cleared otherwise).
const BuiltinEndpointRow *builtin_rows(size_t *count) {
  // Rows come in pairs, a writer and then its reader on the same topic template. A failure ends
  // the walk at that row, so the order also settles which endpoints exist when creation gives up.
  static const BuiltinEndpointRow kRows[] = {
      {BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER, BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER, true, 0x000200c2,
       &BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE, &BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT,
       "dds_BuiltinParticipantMessage", false},
      {BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER, BUILTIN_SLOT_PARTICIPANT_MESSAGE_READER, false, 0x000200c7,
       &BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE, &BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT,
       "dds_BuiltinParticipantMessage", false},
      {BUILTIN_ENDPOINT_PARTICIPANT_WRITER, BUILTIN_SLOT_PARTICIPANT_WRITER, true, 0x000100c2,
       &BUILTIN_PARTICIPANT_TOPIC_BASE, &BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT, "dds_BuiltinParticipant", false},
      {BUILTIN_ENDPOINT_PARTICIPANT_READER, BUILTIN_SLOT_PARTICIPANT_READER, false, 0x000100c7,
       &BUILTIN_PARTICIPANT_TOPIC_BASE, &BUILTIN_PARTICIPANT_READER_QOS_DEFAULT, "dds_BuiltinParticipant", false},
      {BUILTIN_ENDPOINT_PUBLICATIONS_WRITER, BUILTIN_SLOT_PUBLICATIONS_WRITER, true, 0x000003c2,
       &BUILTIN_PUBLICATIONS_TOPIC_BASE, &BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT, "dds_BuiltinPublications", false},
      {BUILTIN_ENDPOINT_PUBLICATIONS_READER, BUILTIN_SLOT_PUBLICATIONS_READER, false, 0x000003c7,
       &BUILTIN_PUBLICATIONS_TOPIC_BASE, &BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT, "dds_BuiltinPublications", false},
      {BUILTIN_ENDPOINT_SUBSCRIPTIONS_WRITER, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER, true, 0x000004c2,
       &BUILTIN_SUBSCRIPTIONS_TOPIC_BASE, &BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT, "dds_BuiltinSubscriptions", false},
      {BUILTIN_ENDPOINT_SUBSCRIPTIONS_READER, BUILTIN_SLOT_SUBSCRIPTIONS_READER, false, 0x000004c7,
       &BUILTIN_SUBSCRIPTIONS_TOPIC_BASE, &BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT, "dds_BuiltinSubscriptions", false},
      {BUILTIN_ENDPOINT_VOLATILE_MESSAGE_SECURE_WRITER, BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_WRITER, true, 0xff0202c3,
       &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE,
       &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER_QOS_DEFAULT, "dds_BuiltinParticipantVolatileMessageSecure",
       true},
      {BUILTIN_ENDPOINT_VOLATILE_MESSAGE_SECURE_READER, BUILTIN_SLOT_VOLATILE_MESSAGE_SECURE_READER, false, 0xff0202c4,
       &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE,
       &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER_QOS_DEFAULT, "dds_BuiltinParticipantVolatileMessageSecure",
       false},
      {BUILTIN_ENDPOINT_PARTICIPANT_SECURE_WRITER, BUILTIN_SLOT_PARTICIPANT_SECURE_WRITER, true, 0xff0101c2,
       &BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE, &BUILTIN_PARTICIPANT_WRITER_QOS_DEFAULT, "dds_BuiltinParticipantSecure",
       false},
      {BUILTIN_ENDPOINT_PARTICIPANT_SECURE_READER, BUILTIN_SLOT_PARTICIPANT_SECURE_READER, false, 0xff0101c7,
       &BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE, &BUILTIN_PARTICIPANT_READER_QOS_DEFAULT, "dds_BuiltinParticipantSecure",
       false},
      {BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_WRITER, BUILTIN_SLOT_PUBLICATIONS_SECURE_WRITER, true, 0xff0003c2,
       &BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE, &BUILTIN_PUBLICATIONS_WRITER_QOS_DEFAULT,
       "dds_BuiltinPublicationsSecure", true},
      {BUILTIN_ENDPOINT_PUBLICATIONS_SECURE_READER, BUILTIN_SLOT_PUBLICATIONS_SECURE_READER, false, 0xff0003c7,
       &BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE, &BUILTIN_PUBLICATIONS_READER_QOS_DEFAULT,
       "dds_BuiltinPublicationsSecure", false},
      {BUILTIN_ENDPOINT_SUBSCRIPTIONS_SECURE_WRITER, BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER, true, 0xff0004c2,
       &BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE, &BUILTIN_SUBSCRIPTIONS_WRITER_QOS_DEFAULT,
       "dds_BuiltinSubscriptionsSecure", true},
      {BUILTIN_ENDPOINT_SUBSCRIPTIONS_SECURE_READER, BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_READER, false, 0xff0004c7,
       &BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE, &BUILTIN_SUBSCRIPTIONS_READER_QOS_DEFAULT,
       "dds_BuiltinSubscriptionsSecure", false},
      {BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_SECURE_WRITER, BUILTIN_SLOT_PARTICIPANT_MESSAGE_SECURE_WRITER, true,
       0xff0200c2, &BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE, &BUILTIN_PARTICIPANT_MESSAGE_WRITER_QOS_DEFAULT,
       "dds_BuiltinParticipantMessageSecure", false},
      {BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_SECURE_READER, BUILTIN_SLOT_PARTICIPANT_MESSAGE_SECURE_READER, false,
       0xff0200c7, &BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE, &BUILTIN_PARTICIPANT_MESSAGE_READER_QOS_DEFAULT,
       "dds_BuiltinParticipantMessageSecure", false},
      {BUILTIN_ENDPOINT_STATELESS_MESSAGE_WRITER, BUILTIN_SLOT_STATELESS_MESSAGE_WRITER, true, 0x000201c3,
       &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE, &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_WRITER_QOS_DEFAULT,
       "dds_BuiltinParticipantStatelessMessage", true},
      {BUILTIN_ENDPOINT_STATELESS_MESSAGE_READER, BUILTIN_SLOT_STATELESS_MESSAGE_READER, false, 0x000201c4,
       &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE, &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_READER_QOS_DEFAULT,
       "dds_BuiltinParticipantStatelessMessage", false},
  };
  *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

// The participant's built-in topic of a template's name (no new reference).
dds_TopicDescription *builtin_topic(dds_DomainParticipant *p, const dds_Topic *topic_template) {
  // Finds the topic that create_builtin_topics made, so it answers null until that step has run,
  // and for a secure template when there is no security handle.
  return dds_DomainParticipant_lookup_topicdescription(p, topic_template->name);
}

// "Participant Cannot create " + name without "dds_" + "Writer"/"Reader".
void log_endpoint_failure(const BuiltinEndpointRow &row) {
  // A publications writer row is reported as "Cannot create BuiltinPublicationsWriter": the name
  // "dds_BuiltinPublications" from its fifth character on, followed by the role.
  DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot create %s%s", row.name + 4, row.writer ? "Writer" : "Reader");
}

// Needs the built-in publisher, subscriber and topics to exist already. It stops at the first
// endpoint that cannot be made and cleans up nothing itself: the endpoints made so far go with the
// teardown that a failed creation runs.
dds_ReturnCode_t create_builtin_endpoints(dds_DomainParticipant *p) {
  size_t count = 0;
  const BuiltinEndpointRow *rows = builtin_rows(&count);
  for (size_t i = 0; i < count; ++i) {
    const BuiltinEndpointRow &row = rows[i];
    if ((p->builtin_endpoint_set & row.bit) == 0) continue;
    dds_TopicDescription *topic = builtin_topic(p, row.topic_template);
    void *endpoint = nullptr;
    if (topic != nullptr && row.writer) {
      // The lookup answers a topic description, which need not be a plain topic. A writer needs a
      // real one, so the cast is made only after this test; a reader accepts the description as it
      // is.
      if (TopicDescription_is_topic(topic)) {
        dds_DataWriter *writer =
            dds_Publisher_create_datawriter2(p->builtin_publisher, row.entity_id, reinterpret_cast<dds_Topic *>(topic),
                                             static_cast<const dds_DataWriterQos *>(row.qos), nullptr, 0);
        if (writer != nullptr) {
          if (row.unicast_only) writer->unicast_only = 1;
          (void)dds_DataWriter_set_name(writer, row.name);
          endpoint = writer;
        }
      }
    } else if (topic != nullptr) {
      dds_DataReader *reader = dds_Subscriber_create_datareader2(
          p->builtin_subscriber, row.entity_id, topic, static_cast<const dds_DataReaderQos *>(row.qos), nullptr, 0);
      if (reader != nullptr) {
        (void)dds_DataReader_set_name(reader, row.name);
        endpoint = reader;
      }
    }
    if (endpoint == nullptr) {
      log_endpoint_failure(row);
      return dds_RETCODE_ERROR;
    }
    // The slot holds a reference of its own, given back by DomainParticipant_delete after the
    // publishers and subscribers are gone. The endpoint comes as a void pointer and is read as an
    // EntityHeader, so that header must remain the first part of both writer and reader.
    p->builtin_endpoints[row.slot] = EntityRef_acquire(&static_cast<EntityHeader *>(endpoint)->ref);
    if (p->builtin_endpoints[row.slot] == nullptr) {
      log_endpoint_failure(row);
      return dds_RETCODE_ERROR;
    }
  }
  return dds_RETCODE_OK;
}

// The four templates every participant creates topics for (the secure ones
// need a security handle).
dds_Topic *const kPlainTopics[] = {&BUILTIN_PARTICIPANT_MESSAGE_TOPIC_BASE, &BUILTIN_PARTICIPANT_TOPIC_BASE,
                                   &BUILTIN_PUBLICATIONS_TOPIC_BASE, &BUILTIN_SUBSCRIPTIONS_TOPIC_BASE};

// The templates of the secure twins and of the handshake and key-exchange
// endpoints, created with a security handle.
dds_Topic *const kSecureTopics[] = {
    &BUILTIN_PARTICIPANT_STATELESS_MESSAGE_TOPIC_BASE, &BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_TOPIC_BASE,
    &BUILTIN_PARTICIPANT_MESSAGE_SECURE_TOPIC_BASE,    &BUILTIN_PARTICIPANT_SECURE_TOPIC_BASE,
    &BUILTIN_PUBLICATIONS_SECURE_TOPIC_BASE,           &BUILTIN_SUBSCRIPTIONS_SECURE_TOPIC_BASE};

dds_ReturnCode_t register_builtin_topic_types(dds_DomainParticipant *p) {
  // One raw keyed type support serves all the built-in topics: it is registered once per template
  // under that template's type name. The checks on rc skip the remaining registrations after a
  // failure, and the support is deleted on either path.
  dds_TypeSupport *raw = dds_TypeSupport_raw_create_w_key();
  if (raw == nullptr) return dds_RETCODE_OUT_OF_RESOURCES;
  dds_ReturnCode_t rc = dds_RETCODE_OK;
  for (dds_Topic *t : kPlainTopics)
    if (rc == dds_RETCODE_OK) rc = dds_TypeSupport_register_type(raw, p, t->type_name);
  // The handle is set by admit_by_security, which therefore has to run earlier.
  // create_builtin_topics tests the same condition, so that a secure topic is created only where
  // its type was registered.
  if (p->rtps.security_handle != nullptr)
    for (dds_Topic *t : kSecureTopics)
      if (rc == dds_RETCODE_OK) rc = dds_TypeSupport_register_type(raw, p, t->type_name);
  dds_TypeSupport_delete(raw);
  return rc;
}

dds_ReturnCode_t create_builtin_topics(dds_DomainParticipant *p) {
  auto create = [p](dds_Topic *t) {
    // The pointer is not kept. Later steps find the topic again by its name, and the participant's
    // topic table leads the teardown to it.
    return dds_DomainParticipant_create_topic(p, t->name, t->type_name, &dds_TOPIC_QOS_DEFAULT, nullptr, 0) != nullptr;
  };
  for (dds_Topic *t : kPlainTopics)
    if (!create(t)) return dds_RETCODE_ERROR;
  if (p->rtps.security_handle != nullptr)
    for (dds_Topic *t : kSecureTopics)
      if (!create(t)) return dds_RETCODE_ERROR;
  return dds_RETCODE_OK;
}

// The four built-in data types, in registration order.
struct BuiltinDataType {
  dds_ReturnCode_t (*register_type)(dds_DomainParticipant *participant, const char *type_name);
  const char *(*type_name)();
};
const BuiltinDataType kBuiltinDataTypes[] = {
    {dds_StringTypeSupport_register_type, dds_StringTypeSupport_get_type_name},
    {dds_KeyedStringTypeSupport_register_type, dds_KeyedStringTypeSupport_get_type_name},
    {dds_BytesTypeSupport_register_type, dds_BytesTypeSupport_get_type_name},
    {dds_KeyedBytesTypeSupport_register_type, dds_KeyedBytesTypeSupport_get_type_name},
};
// Parallel to kBuiltinDataTypes and read with the same index, so the two must be changed together.
// The log needs these fixed names because the type_name function of an entry may itself have
// answered null.
const char *const kBuiltinDataTypeNames[] = {"dds::String", "dds::KeyedString", "dds::Bytes", "dds::KeyedBytes"};

dds_ReturnCode_t register_builtin_data_types(dds_DomainParticipant *p) {
  // Under the type-object hash method every registration builds type
  // objects through the XTypes hook; without it no type (these built-in ones
  // first) could be registered and the participant would never come up.
  // Installing it again for every participant is harmless.
  (void)korvo::xtypes::xtypes_init();
  for (size_t i = 0; i < sizeof kBuiltinDataTypes / sizeof kBuiltinDataTypes[0]; ++i) {
    const BuiltinDataType &t = kBuiltinDataTypes[i];
    const char *name = t.type_name();
    if (name == nullptr || t.register_type(p, name) != dds_RETCODE_OK) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot register built-in type %s", kBuiltinDataTypeNames[i]);
      return dds_RETCODE_ERROR;
    }
  }
  return dds_RETCODE_OK;
}

// ---- Persistence ---------------------------------------------------------------------

// The persistence description of the creation properties, else the
// configured one.
PersistentServiceDesc persistence_description(const dds_StringProperty *props) {
  // Works on two descriptions: the configured one as the fallback, and a copy of it that the
  // creation properties change. Only a complete set of properties returns the copy; an unknown
  // type or a missing text logs a warning and returns the configured description untouched.
  PersistentServiceDesc desc{};
  if (config() != nullptr) desc = config()->persistent_service;
  const char *type = dds_StringProperty_get(props, "korvodds.persistent_service.type");
  if (type == nullptr) return desc;
  // Starting from the configured values means that a member no property covers keeps its
  // configuration. Kind, text and the two flags are the ones replaced below.
  PersistentServiceDesc own = desc;
  bool ok = true;
  if (config_equals_ignore_case(type, "ODBC")) {
    own.kind = PERSISTENT_KIND_ODBC;
    own.text = dds_StringProperty_get(props, "korvodds.persistent_service.odbc.connect_string");
    if (own.text == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Failed to load korvodds.persistent_service.odbc.connect_string");
      ok = false;
    }
  } else if (config_equals_ignore_case(type, "SQLite")) {
    own.kind = PERSISTENT_KIND_SQLITE;
    own.text = dds_StringProperty_get(props, "korvodds.persistent_service.sqlite.file_prefix");
    if (own.text == nullptr) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Failed to load korvodds.persistent_service.sqlite.file_prefix");
      ok = false;
    }
  } else {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Unexpected value in korvodds.persistent_service.type");
    ok = false;
  }
  if (!ok) return desc;
  // Pairs each property key with the member it sets, so that one loop handles both flags.
  static constexpr struct {
    const char *key;
    uint8_t PersistentServiceDesc::*flag;
  } kFlags[] = {
      {"korvodds.persistent_service.enable_reader", &PersistentServiceDesc::enable_reader},
      {"korvodds.persistent_service.enable_reader_bulk_insert", &PersistentServiceDesc::enable_reader_bulk_insert}};
  for (const auto &f : kFlags) {
    const char *value = dds_StringProperty_get(props, f.key);
    if (value == nullptr) DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Failed to load %s", f.key);
    // Once the properties choose a service, the configured flags no longer count. A missing
    // property logs a warning and gives 0 even where the configuration has 1; any text other than
    // "true", whatever its case, gives 0 too.
    own.*f.flag = value != nullptr && config_equals_ignore_case(value, "true") ? 1 : 0;
  }
  return own;
}

// The service of the description (none for kind 0).
dds_ReturnCode_t create_persistent_service(dds_DomainParticipant *p, const dds_StringProperty *props) {
  const PersistentServiceDesc desc = persistence_description(props);
  // An ODBC connect string can contain a password, so it passes through config_mask_secret before
  // it reaches the log. The SQLite file prefix is printed as it is.
  if (desc.kind != PERSISTENT_KIND_NONE)
    DOMAIN_LOG(GLOG_LEVEL_DEBUG, "Participant Persistent service: kind=%d text=%s enable_reader=%u bulk_insert=%u",
               desc.kind, desc.kind == PERSISTENT_KIND_ODBC ? config_mask_secret(desc.text) : desc.text,
               unsigned(desc.enable_reader), unsigned(desc.enable_reader_bulk_insert));
  return korvo::dcps::DomainParticipant_open_persistence(p, desc);
}

// ---- Mobility --------------------------------------------------------------------------

dds_DomainParticipant *of_mobility(MobilityParticipant *m) {
  // The context is set in build just before the participant is added to the mobility list, so it
  // is there when the first callback arrives.
  return static_cast<dds_DomainParticipant *>(m->context);
}

bool mobility_network_changed(MobilityParticipant *m, const char *name, const char *address) {
  return DomainParticipant_invoke_network_changed(of_mobility(m), name, address);
}

// ---- Engines -----------------------------------------------------------------------------

dds_ReturnCode_t start_engine(korvo_event **slot, const char *format, uint16_t id, const char *create_failure,
                              const char *start_failure) {
  // Allocates, names and starts one event engine. Zeroed memory is what init expects to be given
  // here, and the name buffer has room for the longest case, "callback-dp65535", at 16 characters
  // and the terminator.
  auto *engine = static_cast<korvo_event *>(std::calloc(1, sizeof(korvo_event)));
  char name[24];
  std::snprintf(name, sizeof name, format, unsigned(id));
  if (engine == nullptr || !korvo_event_init(engine, name)) {
    // The slot is not set yet, so nobody else knows the engine and it has to be freed here.
    std::free(engine);
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "%s", create_failure);
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  *slot = engine;
  // The slot was filled just before this, so an engine whose thread does not start already belongs
  // to the participant. The teardown stops and destroys it, and freeing it here as well would free
  // it twice.
  if (!korvo_event_start(engine, DomainParticipant_dispatch_event)) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "%s", start_failure);
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  return dds_RETCODE_OK;
}

// True once the thread is both recorded in the engine and running. build polls this for the two
// engines before it goes on, so the later steps can rely on live threads.
bool engine_running(korvo_event *engine) {
  arch_thread *thread = engine->thread.load(std::memory_order_acquire);
  return thread != nullptr && arch_thread_is_running(thread);
}

// The trigger predicate of the participant's status condition: it reports nothing, so the
// participant's own statuses do not wake a wait set.
bool participant_trigger(void *) {
  return false;
}

// ---- Creation steps ------------------------------------------------------------------

bool init_tables(dds_DomainParticipant *p) {
  // The tables are created without stopping at a failure and judged together at the end. Those
  // that did succeed are reachable from the record, and DomainParticipant_free destroys them after
  // testing for the missing ones. The participant id must be set before, as the type registry
  // receives it.
  p->topics = pn_hashmap_create(PN_TYPE_STRING, PN_POOL_SYSTEM, 64);
  p->topic_indexes = pn_hashmap_create(PN_TYPE_STRING, PN_POOL_SYSTEM, 64);
  p->content_filtered_topics = pn_hashmap_create(PN_TYPE_STRING, PN_POOL_SYSTEM, 64);
  const bool types = TypeRegistry_init(&p->types, p->participant_id);
  p->proxies = pn_hashmap_create(PN_TYPE_GUID_PREFIX, PN_POOL_SYSTEM, 64);
  p->publishers = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  p->subscribers = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  p->writers = pn_hashmap_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, 16);
  p->readers = pn_hashmap_create(PN_TYPE_UINT32, PN_POOL_SYSTEM, 16);
  return types && p->topics != nullptr && p->topic_indexes != nullptr && p->content_filtered_topics != nullptr &&
         p->proxies != nullptr && p->publishers != nullptr && p->subscribers != nullptr && p->writers != nullptr &&
         p->readers != nullptr;
}

void init_locks(dds_DomainParticipant *p) {
  DomainParticipant_init_locks(p);
  pthread_mutexattr_t recursive;
  pthread_mutexattr_init(&recursive);
  // A thread that already holds the topic mutex may lock it again. The publisher and subscriber
  // mutexes are plain ones, where a second lock by the same thread would hang; this is why the
  // drains call their delete functions with the mutex released.
  pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&p->topic_mutex, &recursive);
  pthread_mutexattr_destroy(&recursive);
  pthread_mutex_init(&p->publisher_mutex, nullptr);
  pthread_mutex_init(&p->subscriber_mutex, nullptr);
}

void take_remote_callbacks(dds_DomainParticipant *p, const dds_StringProperty *props) {
  // These properties carry a function's address in place of text: the value pointer itself is
  // converted, and the characters it would point to are not read. A property that is not there
  // gives null, which leaves the callback unset.
  auto word = [props](const char *key) { return reinterpret_cast<uintptr_t>(dds_StringProperty_get(props, key)); };
  p->on_remote_participant_changed =
      reinterpret_cast<DomainParticipant_remote_changed_fn>(word(PARTICIPANT_PROP_ON_REMOTE_PARTICIPANT_CHANGED));
  p->on_remote_publication_changed =
      reinterpret_cast<DomainParticipant_remote_changed_fn>(word(PARTICIPANT_PROP_ON_REMOTE_PUBLICATION_CHANGED));
  p->on_remote_subscription_changed =
      reinterpret_cast<DomainParticipant_remote_changed_fn>(word(PARTICIPANT_PROP_ON_REMOTE_SUBSCRIPTION_CHANGED));
  p->on_network_changed =
      reinterpret_cast<DomainParticipant_network_changed_fn>(word(PARTICIPANT_PROP_ON_NETWORK_CHANGED));
}

dds_ReturnCode_t start_io(dds_DomainParticipant *p) {
  // Fills the transport parameters, hooks in the receive callbacks and opens the channels. Both
  // failures concern this one participant id and are logged at verbose level, unlike the missing
  // interface that DomainParticipant_create reports as an error.
  RTPSIOParams params{};
  if (!rtps_io_default_params(&params, &p->rtps.nic, p->domain_id, p->participant_id, config(), p->rtps.guid_prefix)) {
    // A port above 65535: this id has no ports in the domain.
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "Participant Cannot create RTPS Engine for ParticipantID[%u]",
               unsigned(p->participant_id));
    return dds_RETCODE_ILLEGAL_OPERATION;
  }
  // The callbacks, the participant and the gate are all set before the start, because datagrams
  // may arrive as soon as the channels are open.
  params.callback = domain_participant_receive_callback;
  params.message_filter = DomainParticipant_message_filter;
  params.participant = p;
  params.gate = &p->gate;
  p->rtps.callback = domain_participant_callback;
  p->rtps.callback_arg = p;
  if (!rtps_io_start(&p->rtps.io, &params)) {
    DOMAIN_LOG(GLOG_LEVEL_VERBOSE, "Participant Cannot create RTPS Engine for ParticipantID[%u]",
               unsigned(p->participant_id));
    return dds_RETCODE_ILLEGAL_OPERATION;
  }
  // Set only after a successful start. DomainParticipant_delete and DomainParticipant_free test
  // it, so that they neither stop nor close channels that were not opened.
  p->io_started = 1;
  return dds_RETCODE_OK;
}

void log_created(dds_DomainParticipant *p) {
  const uint8_t *g = p->rtps.guid_prefix;
  DOMAIN_LOG(GLOG_LEVEL_INFO,
             "Participant DomainParticipant is created: domainId=%d, participantId=%u, "
             "guidPrefix:%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x",
             int(p->domain_id), unsigned(p->participant_id), g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9],
             g[10], g[11]);
  // 46 characters are the size of the longest IPv6 address text with its terminator, so IPv4 and
  // IPv6 both fit. The ports are read back from the channels, which shows those really in use.
  char addr[4][46];
  uint16_t port[4];
  RTPSIO *io = &p->rtps.io;
  rtps_io_read_channel(io, &io->meta_multicast, addr[0], &port[0]);
  rtps_io_read_channel(io, &io->meta_unicast, addr[1], &port[1]);
  rtps_io_read_channel(io, &io->user_multicast, addr[2], &port[2]);
  rtps_io_read_channel(io, &io->user_unicast, addr[3], &port[3]);
  DOMAIN_LOG(GLOG_LEVEL_INFO, "Participant meta_multi: %s:%u, meta_uni: %s:%u, user_multi: %s:%u, user_uni: %s:%u",
             addr[0], unsigned(port[0]), addr[1], unsigned(port[1]), addr[2], unsigned(port[2]), addr[3],
             unsigned(port[3]));
}

// With a security plug-in loaded every participant is admitted by it: a
// participant the plug-in gives no handle would otherwise run unsecured in a
// process configured for security. The plug-in's GUID prefix replaces ours
// (the shared-memory segment keeps the name formed from the first), and the
// datagrams keep room for the message protection.
dds_ReturnCode_t admit_by_security(dds_DomainParticipant *p) {
  // Without a plug-in the handle stays null. The later steps read that null as "no security": they
  // leave out the secure topics and mask the secure bits out of the endpoint set.
  SECURITY_PLUGIN_API *api = security_plugin();
  if (api == nullptr) return dds_RETCODE_OK;
  // The handle is stored in the record even if the permission check then refuses it. The teardown
  // finds it there and DomainParticipant_free hands it back to the plug-in.
  p->rtps.security_handle = api->create(p);
  uint8_t prefix[12] = {};
  if (p->rtps.security_handle == nullptr || !api->is_participant_creatable(p->rtps.security_handle, p, prefix)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot create Participant: not permitted by quillet[%u]",
               unsigned(p->domain_id));
    return dds_RETCODE_NOT_ALLOWED_BY_SECURITY;
  }
  // Done before discovery is attached and before built-in entities exist, so these see only the
  // final prefix. Moving this step behind them would leave entities announced under a prefix the
  // participant no longer has.
  std::memcpy(p->rtps.guid_prefix, prefix, sizeof prefix);
  p->rtps.datagram_size = (config() != nullptr ? config()->data.mtu : 1472) - PARTICIPANT_SECURITY_OVERHEAD;
  return dds_RETCODE_OK;
}

// Steps 6 to 25 of creation on the record that exists; any failure is undone
// by the caller's teardown.
dds_ReturnCode_t build(dds_DomainParticipant *p, const dds_DomainParticipantQos *qos,
                       const dds_DomainParticipantListener *listener, dds_StatusMask mask,
                       const dds_StringProperty *props, bool interface_by_address) {
  // The order of the steps matters: the listener, QoS and callbacks come before the threads that
  // may use them, the engines before discovery, and the built-in types before the topics and
  // endpoints that look them up. The factory learns of the participant near the end. A failing
  // step just returns its code.
  dds_ReturnCode_t rc = dds_DomainParticipant_set_listener(p, listener, mask);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot set listener: returncode=%s", dds_ReturnCode_to_string(rc));
    return rc;
  }
  rc = dds_DomainParticipant_set_qos(p, qos);
  if (rc != dds_RETCODE_OK) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot set QoS: returncode=%s", dds_ReturnCode_to_string(rc));
    return rc;
  }
  // The first QoS is no change: the SPDP change counter starts at 0.
  p->spdp_sequence = 0;
  // Must precede the start of the transport and the engines, whose threads may report a remote
  // entity or a network change as soon as they run.
  take_remote_callbacks(p, props);
  if ((rc = start_io(p)) != dds_RETCODE_OK) return rc;
  if ((rc = start_engine(&p->event_engine, "event-dp%u", p->participant_id,
                         "Participant out of memory: cannot create event scheduler",
                         "Participant out of memory: cannot start event scheduler")) != dds_RETCODE_OK)
    return rc;
  if ((rc = start_engine(&p->callback_engine, "callback-dp%u", p->participant_id,
                         "Participant out of memory: cannot create callback invoker",
                         "Participant out of memory: cannot start callback invoker")) != dds_RETCODE_OK)
    return rc;
  while (!engine_running(p->event_engine) || !engine_running(p->callback_engine)) arch_sleep(0);
  // Admission comes before the built-in entities, because the handle decides whether the secure
  // ones are created and the prefix may change here.
  if ((rc = admit_by_security(p)) != dds_RETCODE_OK) return rc;

  // Discovery runs the participant's announcements, lease checks and
  // built-in readers from here on.
  Discovery_attach(p);
  // Made through the ordinary creation call, so it stands in the same list as the application's
  // publishers. Code that walks that list, such as the check before a deletion, has to compare
  // against this pointer to leave it out.
  p->builtin_publisher = dds_DomainParticipant_create_publisher(p, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  if (p->builtin_publisher == nullptr) return dds_RETCODE_ERROR;
  p->builtin_subscriber = dds_DomainParticipant_create_subscriber(p, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (p->builtin_subscriber == nullptr) return dds_RETCODE_ERROR;
  // Types first, then topics, then endpoints: a topic names its type and an endpoint finds its
  // topic by name, so another order would fail at the lookup.
  if ((rc = register_builtin_topic_types(p)) != dds_RETCODE_OK) return rc;
  if ((rc = create_builtin_topics(p)) != dds_RETCODE_OK) return rc;

  const uint32_t configured = config() != nullptr ? config()->builtin_endpoint_set : 0xC3Fu;
  // Without a security handle the secure bits are removed whatever the configuration says; their
  // topics were not created, so a bit left set would make create_builtin_endpoints fail. An empty
  // set is refused below, since no built-in endpoint at all would be left.
  p->builtin_endpoint_set =
      p->rtps.security_handle != nullptr ? configured : (configured & BUILTIN_ENDPOINT_NON_SECURE_MASK);
  if (p->builtin_endpoint_set == 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Failed to create DomainParticipant essential builtin entities");
    return dds_RETCODE_ERROR;
  }
  if ((rc = create_builtin_endpoints(p)) != dds_RETCODE_OK) return rc;

  const char *static_id = dds_StringProperty_get(props, PARTICIPANT_PROP_STATIC_DISCOVERY_ID);
  if (static_id != nullptr) {
    // The id is recorded even when the static discovery mode is off; only the initialisation
    // depends on that mode.
    korvo::dcps::copy_text(p->static_discovery_id, sizeof p->static_discovery_id, static_id);
    if (config() != nullptr && config()->static_discovery.mode != 0)
      dds_StaticDiscoveringDomainParticipant_init(p, static_id);
  }
  if ((rc = create_persistent_service(p, props)) != dds_RETCODE_OK) return rc;
  if ((rc = register_builtin_data_types(p)) != dds_RETCODE_OK) return rc;
  // Only the types are registered at creation. The monitoring endpoints follow when the
  // participant is enabled, and dds_monitor_start makes use of what is prepared here.
  if (monitoring() && dds_monitor_register_types(p) != 0) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot register monitoring types");
    return dds_RETCODE_ERROR;
  }

  // Placed late on purpose: from here on the peers of this process can find the participant
  // through the factory's list, so its tables, prefix and built-in endpoints have to be complete.
  if (!DomainParticipantFactory_add_participant(p->factory, p)) {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot add DomainParticipant to DomainParticipantFactory");
    return dds_RETCODE_ERROR;
  }
  // Following address changes makes sense only where the interface was not pinned to an address. A
  // configured address, an interface given by property and loopback are left out; an interface
  // configured by name or chosen automatically is followed.
  if (p->factory->mobility != nullptr && !interface_by_address &&
      dds_StringProperty_get(props, PARTICIPANT_PROP_INTERFACE_IP) == nullptr && !p->rtps.nic.loopback) {
    // The record is filled before it is added, as the watcher may call back at once. The
    // registered flag is set only after success and tells the teardown whether there is something
    // to remove.
    p->mobility.io = &p->rtps;
    p->mobility.broadcast = config() != nullptr ? config()->wire.enable_broadcast : 0;
    p->mobility.network_changed = mobility_network_changed;
    p->mobility.context = p;
    if (!mobility_add_participant(p->factory->mobility, &p->mobility)) {
      DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot add DomainParticipant to ip mobility list");
      return dds_RETCODE_ERROR;
    }
    p->mobility_registered = 1;
  }
  p->condition = StatusCondition_create(p);
  if (p->condition == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant out of memory: Cannot create StatusCondition for DomainParticipant");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  StatusCondition_install(p->condition, participant_trigger, 0, 0);
  log_created(p);
  return dds_RETCODE_OK;
}

// Delete what a table lists, one entry at a time, never under the table's
// lock. `remove` unlinks an entry its deletion left behind, so the walk ends.
template <typename T, typename Delete>
void drain_list(pthread_mutex_t *mutex, pn_linkedlist *list, Delete &&del) {
  // Null when creation failed before the tables were made; the teardown then has nothing to delete
  // here.
  if (list == nullptr) return;
  for (;;) {
    T *first;
    {
      korvo::MutexGuard guard(mutex);
      first = static_cast<T *>(list->get_first(list));
    }
    if (first == nullptr) return;
    // False means the entry may still be in the list. Without the removal the next turn would
    // fetch the same entry again and the loop would not end.
    if (!del(first)) {
      bool removed;
      {
        korvo::MutexGuard guard(mutex);
        removed = list->remove(list, first) == 1;
      }
      // The list's reference is released only if this call did the unlinking. If the entry was
      // already gone, whoever removed it has dealt with that reference.
      if (removed) EntityRef_release(&reinterpret_cast<EntityHeader *>(first)->ref);
    }
  }
}

// Delete the topic descriptions of one map, first entry after first entry.
template <typename T, typename Delete>
void drain_topics(dds_DomainParticipant *p, pn_hashmap *map, Delete &&del) {
  if (map == nullptr) return;
  for (;;) {
    T *first;
    {
      korvo::MutexGuard guard(&p->topic_mutex);
      first = static_cast<T *>(pn_entry_set_get_first(map->value_view));
      if (first == nullptr) return;
      // The extra reference keeps the topic alive across its own deletion, so that it can still be
      // passed to the removal and released at the end of the turn.
      if (EntityRef_acquire(&reinterpret_cast<EntityHeader *>(first)->ref) == nullptr) {
        // An entry whose count is already zero: the table cannot own it any
        // more; forget it so the walk ends.
        map->clear(map);
        return;
      }
    }
    if (!del(first)) {
      // Its deletion did not unlink it: do so here so the walk ends.
      (void)DomainParticipant_remove_topic(p, reinterpret_cast<dds_TopicDescription *>(first));
    }
    EntityRef_release(&reinterpret_cast<EntityHeader *>(first)->ref);
  }
}

bool is_enabled(const dds_DomainParticipant *p) {
  return std::atomic_ref<const uint8_t>(p->gate.enabled).load() != 0;
}

// The other participants of this process hand records (an acknowledgement,
// a sample) straight to this one's engines through their records of it.
// Each such record lets go of it, waiting for a hand-over in progress,
// before this participant's engines can be destroyed: a hand-over that still
// wakes an engine being destroyed would touch freed memory. Called once this
// participant is off the factory's list, so that no new record finds it.
void unlink_from_peers(dds_DomainParticipant *p) {
  dds_DomainParticipantFactory *factory = p->factory;
  if (factory == nullptr || factory->participants == nullptr) return;
  std::vector<dds_DomainParticipant *> peers;
  {
    korvo::MutexGuard guard(&factory->mutex);
    for (pn_linkedlist_node *n = factory->participants->head; n != nullptr; n = n->next) {
      auto *peer = static_cast<dds_DomainParticipant *>(n->element);
      // The list is walked under the factory's lock, and the references taken keep the peers valid
      // after it is released. A peer already being freed gives no reference and is skipped.
      if (peer != p && EntityRef_acquire(&peer->entity.ref) != nullptr) peers.push_back(peer);
    }
  }
  // The peers' tables are looked at without the factory's lock: a record is
  // made under its table's lock and then looks the factory up.
  for (dds_DomainParticipant *peer : peers) {
    // The lookup hands back a reference, which is released after the unlinking. A peer that has no
    // record of this participant needs nothing.
    if (DomainParticipantProxy *record = DomainParticipant_get_participant_proxy(peer, p->rtps.guid_prefix)) {
      DomainParticipantProxy_unlink_local(record);
      EntityRef_release(&record->ref);
    }
    EntityRef_release(&peer->entity.ref);
  }
}

// Every remote participant record goes with its participant: discovery
// deletes each, with its endpoints' records and proxies.
void delete_remote_participants(dds_DomainParticipant *p) {
  if (p->proxies == nullptr) return;
  std::vector<DomainParticipantProxy *> records;
  // Collected first and deleted afterwards, so that the table is not changed by the deletions
  // while it is being walked.
  DomainParticipant_collect_participant_proxies(p, &records);
  for (DomainParticipantProxy *record : records) (void)DomainParticipantProxy_delete(record);
}

}  // namespace

namespace {

// Lets the generic entity calls reach a participant through a void pointer. The entries are
// positional, so their order must match the members of EntityClassOps.
const EntityClassOps kEntityOps = {
    [](void *e) { return dds_DomainParticipant_enable(static_cast<dds_DomainParticipant *>(e)); },
    [](void *e) { return dds_DomainParticipant_get_statuscondition(static_cast<dds_DomainParticipant *>(e)); },
    [](void *e) { return dds_DomainParticipant_get_status_changes(static_cast<dds_DomainParticipant *>(e)); },
};

void register_class_once() {
  static std::once_flag once;
  // Participants may be created on several threads at once; call_once registers the class a single
  // time and makes the others wait until that is done.
  std::call_once(once, [] { Entity_register_class(ENTITY_CLASS_PARTICIPANT, &kEntityOps); });
}

}  // namespace

// ---- What the protocol side asks of the participant --------------------------------------

namespace {

// Another participant of this process, by GUID prefix, when in-process
// delivery is on: the factory lists them.
RtpsParticipant *find_local(RtpsParticipant *participant, const uint8_t prefix[12]) {
  const Config *c = config();
  dds_DomainParticipantFactory *factory = dcps_of(participant)->factory;
  if (c == nullptr || c->data.intra_process == 0 || factory == nullptr || factory->participants == nullptr)
    return nullptr;
  RtpsParticipant *found = nullptr;
  // Held until the return, so a candidate cannot leave the list between the comparison and the
  // taking of its reference. The result carries that reference and the caller has to release it;
  // null means that no such participant is in this process or that it is being freed.
  korvo::MutexGuard guard(&factory->mutex);
  for (pn_linkedlist_node *n = factory->participants->head; n != nullptr && found == nullptr; n = n->next) {
    auto *candidate = static_cast<dds_DomainParticipant *>(n->element);
    if (std::memcmp(candidate->rtps.guid_prefix, prefix, 12) == 0)
      found = static_cast<RtpsParticipant *>(EntityRef_acquire(&candidate->entity.ref));
  }
  return found;
}

bool remote_participant_changed(RtpsParticipant *p, DomainParticipantProxy *proxy, DomainParticipantProxy *handle) {
  return DomainParticipant_invoke_remote_participant_changed(dcps_of(p), proxy, handle);
}
bool remote_publication_changed(RtpsParticipant *p, DataWriterInfo *info, DataWriterInfo *handle) {
  return DomainParticipant_invoke_remote_publication_changed(dcps_of(p), info, handle);
}
bool remote_subscription_changed(RtpsParticipant *p, DataReaderInfo *info, DataReaderInfo *handle) {
  return DomainParticipant_invoke_remote_subscription_changed(dcps_of(p), info, handle);
}

void remote_participant_connected(RtpsParticipant *p, DomainParticipantProxy *record) {
  // The monitoring endpoints have fixed ids: what the peer announced in its
  // monitoring flags is connected without SEDP.
  if (dcps_of(p)->monitor != nullptr) monitor_connect_remote(record);
}

void create_security_log_writer(RtpsParticipant *p) {
  DomainParticipant_create_BuiltinDistributeSecureLogWriter(dcps_of(p));
}
void write_security_log(RtpsParticipant *p, const void *entry) {
  DomainParticipant_write_security_log(dcps_of(p), entry);
}

// Initialised by position, so the functions must stand in the order of the members of
// RtpsParticipantUpcalls. The protocol side reaches the participant through this table, and the
// three change functions above only convert the pointer and pass the call on.
constexpr RtpsParticipantUpcalls kParticipantUpcalls = {DomainParticipant_dispatch_application_event,
                                                        DomainParticipant_cancel_application_event,
                                                        remote_participant_changed,
                                                        remote_publication_changed,
                                                        remote_subscription_changed,
                                                        remote_participant_connected,
                                                        find_local,
                                                        create_security_log_writer,
                                                        write_security_log};

}  // namespace

dds_ReturnCode_t DomainParticipant_create(dds_DomainParticipantFactory *factory, dds_DomainId_t domain_id,
                                          uint16_t participant_id, const dds_DomainParticipantQos *qos,
                                          const dds_DomainParticipantListener *listener, dds_StatusMask mask,
                                          const dds_StringProperty *props, dds_DomainParticipant **out) {
  // The id is signed, so negative values are refused here as well. This has to happen before the
  // cast to unsigned and before configured_interface uses it as an array index.
  if (domain_id < 0 || domain_id > CONFIG_MAX_DOMAIN_ID) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot create DomainParticipant: invalid domainId");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (participant_id > PARTICIPANT_MAX_ID) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot create DomainParticipant: invalid participantId");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (factory == nullptr || qos == nullptr || out == nullptr) return dds_RETCODE_BAD_PARAMETER;
  const ConfigInterface *iface = configured_interface(config(), uint32_t(domain_id));
  const char *key = interface_key(iface, props);
  arch_nicinfo nic{};
  if (!choose_interface(key, &nic)) {
    // No participant id fares better: the factory stops its search on this
    // answer, and this line is the one the user sees.
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "Participant Failed to find network interface: %s (%s). Name the interface to use with the "
               "participant property %s or the /WIRE interface key of the configuration file",
               key != nullptr ? key : "auto",
               key != nullptr ? "no interface has this name, address or hardware address"
                              : "no interface is up, not even loopback",
               PARTICIPANT_PROP_INTERFACE_IP);
    return dds_RETCODE_PRECONDITION_NOT_MET;
  }
  // The braces zero the record. The teardown depends on it: a null pointer or a zero flag is how
  // it recognises a step that was not reached.
  auto *p = new (std::nothrow) dds_DomainParticipant{};
  if (p == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_FATAL, "Participant out of memory: cannot create DomainParticipant");
    return dds_RETCODE_OUT_OF_RESOURCES;
  }
  register_class_once();
  p->entity.class_id = ENTITY_CLASS_PARTICIPANT;
  EntityRegistry_forget(p);
  p->upcalls = &kParticipantUpcalls;
  // Names DomainParticipant_free as what runs when the last reference goes. The reference counted
  // from here on is the one DomainParticipant_delete gives back at its end.
  EntityRef_init(&p->entity.ref, p, DomainParticipant_free);
  p->factory = factory;
  p->domain_id = uint32_t(domain_id);
  p->participant_id = participant_id;
  p->rtps.domain_id = uint32_t(domain_id);
  p->rtps.datagram_size = config() != nullptr ? config()->data.mtu : 1472;
  p->rtps.nic = nic;
  // Needs the interface chosen above and must come before the transport starts, because start_io
  // passes the prefix on.
  DomainParticipant_form_guid_prefix(p->rtps.guid_prefix, &nic, rtps_time(), uint32_t(getpid()), uint32_t(domain_id),
                                     participant_id);
  p->entity.get_guid = DomainParticipant_get_guid;
  p->automatic_liveliness = {0x7fffffff, 0xffffffffu};
  p->manual_liveliness = {0x7fffffff, 0xffffffffu};
  (void)RTPSEnableGate_init(&p->gate);
  init_locks(p);
  Topic_init_builtin_templates();
  // Live before its built-in entities are made through the exported calls;
  // from the deletion on (a failed creation's too), calls handed the address
  // find it gone instead of reading freed memory.
  dds_ReturnCode_t rc =
      init_tables(p) && EntityRegistry_add(p, ENTITY_CLASS_PARTICIPANT) ? dds_RETCODE_OK : dds_RETCODE_OUT_OF_RESOURCES;
  if (rc == dds_RETCODE_OK) {
    // Tells build that the configuration pinned an address, which keeps the participant off the
    // mobility list.
    const bool by_address = iface != nullptr && iface->kind == CONFIG_INTERFACE_ADDRESS;
    rc = build(p, qos, listener, mask, props, by_address);
  }
  // The one place where a failed creation is undone, however far it got. The output pointer is
  // written only on success, so a caller's variable keeps its old value on failure.
  if (rc != dds_RETCODE_OK) {
    (void)DomainParticipant_delete(p);
    return rc;
  }
  *out = p;
  return dds_RETCODE_OK;
}

namespace {

// Appends "<kind>(entityId=...) " for each user group of `list` (the
// built-in one skipped); answers how many.
template <typename Group>
size_t describe_groups(pthread_mutex_t *mutex, pn_linkedlist *list, const Group *builtin, const char *kind,
                       std::string &out) {
  size_t count = 0;
  korvo::MutexGuard guard(mutex);
  if (list == nullptr) return 0;
  pn_iterator it;
  list->iterator->init(&it, list);
  while (list->iterator->has_next(&it)) {
    auto *group = static_cast<const Group *>(list->iterator->next(&it));
    // The built-in group is created by the participant itself and must not block its deletion, so
    // it is neither counted nor named.
    if (group == builtin) continue;
    char line[64];
    // The separator depends on the text collected so far, which both calls share. One publisher
    // and one subscriber give "Publisher(entityId=...), Subscriber(entityId=...)". The longest
    // piece is 31 characters, well within the 64 of the buffer.
    std::snprintf(line, sizeof line, "%s%s(entityId=%08x)", out.empty() ? "" : ", ", kind, group->entity_id);
    out += line;
    ++count;
  }
  return count;
}

}  // namespace

bool DomainParticipant_refuses_delete(const dds_DomainParticipant *participant) {
  // The const is dropped because the group tables are read under mutexes, and locking changes
  // those.
  auto *p = const_cast<dds_DomainParticipant *>(participant);
  // Its listeners run on its callback engine (and some work on its protocol
  // engine); a deletion from there would stop and free the very thread
  // running it.
  if (korvo_event_in_pass_of(p->callback_engine) || korvo_event_in_pass_of(p->event_engine)) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR,
               "Participant Cannot delete DomainParticipant from one of its own listeners: delete it from another "
               "thread");
    return true;
  }
  std::string held;
  // Only the application's publishers and subscribers hold a deletion back. Topics are not looked
  // at here; DomainParticipant_delete removes those that are left.
  size_t count = describe_groups(&p->publisher_mutex, p->publishers, p->builtin_publisher, "Publisher", held);
  count += describe_groups(&p->subscriber_mutex, p->subscribers, p->builtin_subscriber, "Subscriber", held);
  if (count == 0) return false;
  DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot delete DomainParticipant: it still holds %s", held.c_str());
  return true;
}

// Also serves as the undo of a failed creation, so each stage must cope with parts that were not
// made. In order it stops the threads, announces the departure, deletes the groups, leaves the
// factory and the peers, deletes remote records and topics, cancels the queued events and drops
// the participant's own reference.
bool DomainParticipant_delete(dds_DomainParticipant *p) {
  if (p == nullptr) return false;
  (void)EntityRegistry_remove(p);
  // Read now because the gate is disabled further down. Only a participant that was enabled has a
  // departure to tell the peers.
  const bool was_enabled = is_enabled(p);
  // Every thread is told first, then each is joined: they wind down
  // together. Records still arriving meanwhile find the engines stopped and
  // are dropped.
  if (p->io_started) rtps_io_stop(&p->rtps.io, false);
  // Asks both engines to stop without waiting; the transport is then joined first and the engines
  // after it. Both calls also receive null when creation failed before the engines existed.
  korvo_event_request_stop(p->event_engine);
  korvo_event_request_stop(p->callback_engine);
  if (p->io_started) rtps_io_stop(&p->rtps.io, true);
  korvo_event_stop(p->event_engine);
  korvo_event_stop(p->callback_engine);
  // The peers learn at once that this participant is gone.
  if (was_enabled) Spdp_write_deleted(p);
  // The callback engine has been stopped by now, so no statistics function can be running while
  // their events are cancelled.
  dds_monitor_stop(p);
  RTPSEnableGate_disable(&p->gate);
  drain_list<dds_Subscriber>(&p->subscriber_mutex, p->subscribers,
                             [](dds_Subscriber *s) { return Subscriber_delete(s); });
  // The drain has deleted the built-in subscriber with the others, so this pointer would otherwise
  // dangle.
  p->builtin_subscriber = nullptr;
  if (p->publishers != nullptr) {
    // The application's publishers go first, while the built-in publisher and its writers still
    // exist. The drain after the loop then takes the built-in one and any publisher that is still
    // listed.
    std::vector<dds_Publisher *> user;
    {
      korvo::MutexGuard guard(&p->publisher_mutex);
      pn_iterator it;
      p->publishers->iterator->init(&it, p->publishers);
      while (p->publishers->iterator->has_next(&it)) {
        auto *pub = static_cast<dds_Publisher *>(p->publishers->iterator->next(&it));
        if (pub != p->builtin_publisher && EntityRef_acquire(&pub->header.ref) != nullptr) user.push_back(pub);
      }
    }
    for (dds_Publisher *pub : user) {
      (void)Publisher_delete(pub);
      EntityRef_release(&pub->header.ref);
    }
    drain_list<dds_Publisher>(&p->publisher_mutex, p->publishers,
                              [](dds_Publisher *pub) { return Publisher_delete(pub); });
  }
  p->builtin_publisher = nullptr;
  if (p->event_engine != nullptr)
    (void)korvo_event_cancel(p->event_engine, PARTICIPANT_EVENT_LEASE_CHECK, uintptr_t{2},
                             uint64_t(reinterpret_cast<uintptr_t>(p)));
  // Has to come before unlink_from_peers, otherwise a peer could find the participant in the list
  // again and make a new record. The answer is kept in a local because the record may be freed by
  // the time it is returned; it is false when creation failed before the factory knew the
  // participant.
  const bool registered = DomainParticipantFactory_remove_participant(p->factory, p);
  unlink_from_peers(p);
  if (p->mobility_registered) {
    // The factory's own deletion stops and drops the watcher before it
    // deletes the participants left.
    if (p->factory->mobility != nullptr) (void)mobility_remove_participant(p->factory->mobility, &p->mobility);
    p->mobility_registered = 0;
  }
  // Runs after the local writers and readers are deleted and the peers have let go, so no matched
  // local endpoint is left to use these records.
  delete_remote_participants(p);
  // Filtered topics go before the plain ones, since each is built on a related topic that must not
  // disappear under it.
  drain_topics<dds_ContentFilteredTopic>(p, p->content_filtered_topics,
                                         [](dds_ContentFilteredTopic *c) { return ContentFilteredTopic_delete(c); });
  drain_topics<dds_Topic>(p, p->topics, [](dds_Topic *t) { return Topic_delete(t); });
  korvo::dcps::DomainParticipant_close_persistence(p);
  // Gives back the references create_builtin_endpoints put into the slots. Without this the
  // built-in endpoints would outlive the groups they were deleted with.
  for (void *&slot : p->builtin_endpoints) {
    if (slot == nullptr) continue;
    EntityRef_release(&static_cast<EntityHeader *>(slot)->ref);
    slot = nullptr;
  }
  // A queued event can hold a reference: an announcement holds its writer, a statistics event the
  // participant. They are cancelled before the final release, as a reference left in a queue would
  // keep the participant from being freed.
  if (p->event_engine != nullptr) korvo_event_cancel_all(p->event_engine);
  if (p->callback_engine != nullptr) korvo_event_cancel_all(p->callback_engine);
  // Gives back the reference from creation. If nobody else holds one, the record is freed inside
  // this call, so nothing after it may touch p.
  EntityRef_release(&p->entity.ref);
  return registered;
}

// Runs on whichever thread drops the last reference, possibly some time after the deletion when a
// caller still held one. The engines were stopped by the deletion; here their memory goes, then
// the tables, the security handle and the locks, and the record itself last.
void DomainParticipant_free(void *object) {
  auto *p = static_cast<dds_DomainParticipant *>(object);
  korvo_event_destroy(p->event_engine);
  korvo_event_destroy(p->callback_engine);
  // Freed only now, not when monitoring is stopped, because the context must last as long as
  // something can still reach the participant.
  if (p->monitor != nullptr) {
    dds_monitor_free(p->monitor);
    p->monitor = nullptr;
  }
  p->event_engine = nullptr;
  p->callback_engine = nullptr;
  // The deletion only stopped the channels; closing waits until no reference is left.
  if (p->io_started) rtps_io_close(&p->rtps.io);
  p->io_started = 0;
  DomainParticipant_drop_early_records(p);
  TypeRegistry_finalize(&p->types);
  // The static discovery sets exist only where something created them, so they are tested like the
  // tables of a creation that failed half-way.
  if (p->static_writers != nullptr) pn_hashset_destroy(p->static_writers);
  if (p->static_readers != nullptr) pn_hashset_destroy(p->static_readers);
  if (p->writers != nullptr) pn_hashmap_destroy(p->writers);
  if (p->readers != nullptr) pn_hashmap_destroy(p->readers);
  pn_linkedlist_destroy(p->publishers);
  pn_linkedlist_destroy(p->subscribers);
  if (p->proxies != nullptr) pn_hashmap_destroy(p->proxies);
  if (p->topics != nullptr) pn_hashmap_destroy(p->topics);
  if (p->topic_indexes != nullptr) pn_hashmap_destroy(p->topic_indexes);
  if (p->content_filtered_topics != nullptr) pn_hashmap_destroy(p->content_filtered_topics);
  if (p->rtps.security_handle != nullptr) {
    // Every participant is deleted before the plug-in is unloaded.
    if (SECURITY_PLUGIN_API *api = security_plugin(); api != nullptr) {
      // Two steps: the participant is first taken out of the plug-in, then the handle is
      // destroyed. A handle refused by the permission check goes this way too.
      api->remove_participant(p->rtps.security_handle, p);
      api->destroy(p->rtps.security_handle);
    }
    p->rtps.security_handle = nullptr;
  }
  StatusCondition_delete(p->condition);
  if (p->announcement != nullptr) Data_free(p->announcement);
  const uint8_t *g = p->rtps.guid_prefix;
  DOMAIN_LOG(GLOG_LEVEL_INFO,
             "Participant DomainParticipant is deleted: domainId=%d, participantId=%u, "
             "guidPrefix:%02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x",
             int(p->domain_id), unsigned(p->participant_id), g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9],
             g[10], g[11]);
  // Destroyed after everything that could still lock them, the tables and the monitoring context
  // included.
  pthread_mutex_destroy(&p->topic_mutex);
  pthread_mutex_destroy(&p->publisher_mutex);
  pthread_mutex_destroy(&p->subscriber_mutex);
  DomainParticipant_destroy_locks(p);
  RTPSEnableGate_destroy(&p->gate);
  dds_DomainParticipantQos_finalize(&p->qos);
  delete p;
}

dds_ReturnCode_t DomainParticipant_get_guid(void *participant, dds_GUID_t *guid) {
  if (participant == nullptr || guid == nullptr) return dds_RETCODE_BAD_PARAMETER;
  // Copies the prefix as it stands, so after admission it is the plug-in's. The entity id is the
  // fixed one that denotes a participant.
  std::memcpy(guid->prefix, static_cast<dds_DomainParticipant *>(participant)->rtps.guid_prefix, 12);
  guid->entity_id = PARTICIPANT_ENTITY_ID;
  return dds_RETCODE_OK;
}

// ---- Enabling -------------------------------------------------------------------------

extern "C" dds_ReturnCode_t dds_DomainParticipant_enable(dds_DomainParticipant *self) {
  // Asked before the null test and before any member is read, since a deleted participant's
  // address may point to freed memory.
  if (korvo::dcps::deleted(self, "DomainParticipant")) return dds_RETCODE_ALREADY_DELETED;
  if (self == nullptr) {
    DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Null pointer: self");
    return dds_RETCODE_ERROR;
  }
  // A true answer means that the gate was open already, so enabling twice succeeds and neither
  // starts monitoring nor queues an announcement a second time.
  if (RTPSEnableGate_enable(&self->gate)) return dds_RETCODE_OK;
  // The built-in groups are enabled before monitoring and the announcement, both of which rely on
  // the endpoints in them.
  if (self->builtin_publisher != nullptr) (void)dds_Publisher_enable(self->builtin_publisher);
  if (self->builtin_subscriber != nullptr) (void)dds_Subscriber_enable(self->builtin_subscriber);
  if (monitoring()) {
    if (dds_monitor_start(self) != 0) {
      DOMAIN_LOG(GLOG_LEVEL_ERROR, "Participant Cannot start monitoring");
      return dds_RETCODE_ERROR;
    }
    // Publishes the descriptions only after the start, which creates the writers they go through.
    dds_monitor_publish_enabled(self);
  }
  RtpsWriter *announcer = DomainParticipant_builtin_writer(self, BUILTIN_SLOT_PARTICIPANT_WRITER);
  if (announcer != nullptr) {
    // The first announcement is queued on the event engine with the configured delay, not sent
    // from this call. The event carries the writer as a number, so it needs the reference taken
    // below, and DomainParticipant_cancel_event is named for the case that the event does not run.
    const uint64_t delay = config() != nullptr ? config()->participant_announce_delay : 0;
    // The announcement holds the SPDP writer; no destination: to everyone.
    if (EntityRef_acquire(&announcer->header.ref) == nullptr ||
        !korvo_event_add2(self->event_engine, PARTICIPANT_EVENT_ANNOUNCE, delay,
                          uint64_t(reinterpret_cast<uintptr_t>(announcer)), 0, DomainParticipant_cancel_event))
      DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot add participant announce event");
  } else {
    // Possible when the configured endpoint set lacks the participant writer. Enabling still
    // succeeds, but no announcement is queued.
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot find BuiltinParticipantWriter");
  }
  // Sets the starting point before the liveliness messages begin; left at zero, the time since the
  // last sign of life would look enormous.
  std::atomic_ref<uint64_t>(self->last_liveliness).store(rtps_time());
  if (DomainParticipant_builtin_writer(self, BUILTIN_SLOT_PARTICIPANT_MESSAGE_WRITER) != nullptr) {
    (void)DomainParticipant_start_liveliness(self);
  } else {
    DOMAIN_LOG(GLOG_LEVEL_WARN, "Participant Cannot find BuiltinParticipantMessageWriter");
  }
  return dds_RETCODE_OK;
}
