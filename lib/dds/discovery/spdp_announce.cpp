// Sending the participant's announcements: DATA(p) whole or as DATA_FRAGs,
// the periodic and per-participant announcement events, the static locators
// and the disposal DATA(p[UD]).
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "config.h"
#include "data.h"
#include "rtps_writer.h"
#include "event.h"
#include "rtps_participant.h"
#include "participant_proxy.h"
#include "ref.h"
#include "remote_participant.h"
#include "rtps_io.h"
#include "spdp.h"
#include "spdp_internal.h"

namespace {

// Sends a participant's DATA(p) and its disposal, and keeps the announcement events going. An
// announcement run builds a record, hands it to write_created, which cuts it into fragments when
// it exceeds the datagram budget, and queues the next run once the send succeeded. A disposal
// takes a bare record without payload and raises the SPDP change counter instead. Static locators
// get their own delivery through a temporary destination; on the announcement path it must come
// before write_created, which frees the record.
const Config *config() {
  return std::atomic_ref<Config *>(KORVODDS_CONFIG).load(std::memory_order_acquire);
}

// "a.b.c.d" of a configured static address.
void dotted(uint32_t address, char (&text)[16]) {
  // The configured address is in host order while inet_ntop reads network order. A failed
  // conversion leaves an empty text, so the log line never prints uninitialised bytes.
  const in_addr a{htonl(address)};
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) text[0] = '\0';
}

void log_send(const Data *data, DomainParticipantProxy *destination, const char *kind) {
  if (destination == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataWriter Send %s to multicast", kind);
    return;
  }
  const uint8_t *p = destination->guid_prefix;
  const uint32_t id = data->reader_id;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataWriter Send %s to " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x", kind,
                DISCOVERY_PREFIX_ARGS(p), (id >> 24) & 0xff, (id >> 16) & 0xff, (id >> 8) & 0xff, id & 0xff);
}

// The event carries both pointers as plain integers, so a reference on each is taken first to keep
// the objects alive while it waits. When the destination refuses its reference, the writer's is
// given back before returning false. A null destination takes no reference and stands for the
// periodic multicast run.
bool queue_announce(RtpsWriter *writer, DomainParticipantProxy *destination, uint64_t delay) {
  if (EntityRef_acquire(&writer->header.ref) == nullptr) return false;
  if (destination != nullptr && EntityRef_acquire(&destination->ref) == nullptr) {
    EntityRef_release(&writer->header.ref);
    return false;
  }
  return korvo_event_add2(writer->participant->event_engine, PARTICIPANT_EVENT_ANNOUNCE, delay,
                          uint64_t(reinterpret_cast<uintptr_t>(writer)),
                          uint64_t(reinterpret_cast<uintptr_t>(destination)), DomainParticipant_cancel_event);
}

// Falls back to 5 s while no configuration is set; the lease announced in that case is 10 s, so
// two intervals fit into one lease.
uint64_t announce_interval() {
  const Config *cfg = config();
  return cfg != nullptr ? cfg->participant_announce_interval : 5 * CONFIG_NSEC_PER_SEC;
}

// A heartbeat tells the remote reader which sequence numbers the writer holds, so that it can
// request what it lacks. A missing local writer is logged with `missing`; a null proxy is passed
// over silently, since that participant then has no such reader to address.
void heartbeat_builtin(RtpsWriter *writer, DataReaderProxy *proxy, const char *missing) {
  if (writer == nullptr) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "%s", missing);
    return;
  }
  if (proxy != nullptr) (void)DataWriter_send_heartbeat(writer, proxy, true, false, false, 0, 0);
}

}  // namespace

void spdp_send_to_static_locators(RtpsWriter *writer, Data *data, const char *what) {
  const Config *cfg = config();
  if (cfg == nullptr || cfg->static_locators == nullptr) return;
  const uint32_t domain = writer->participant->domain_id;
  for (const pn_linkedlist_node *node = cfg->static_locators->head; node != nullptr; node = node->next) {
    const auto *entry = static_cast<const StaticDestinationLocator *>(node->element);
    if (entry == nullptr || entry->domain != int32_t(domain)) continue;
    char text[16];
    dotted(entry->address, text);
    DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataWriter Send %s to S-Locator: domain[%d] participant[%u] addr[%s]", what,
                  entry->domain, unsigned(entry->participant), text);
    // A destination with nothing but a metatraffic unicast locator.
    DomainParticipantProxy destination{};
    destination.meta_locator.kind = RTPS_LOCATOR_KIND_UDPv4;
    // The entry's participant id goes into the port: domain 1 and participant 2 give 7410 + 250 +
    // 4 = 7664.
    destination.meta_locator.port = spdp_static_locator_port(domain, uint32_t(entry->participant));
    // An IPv4 address fills the last four of the 16 locator bytes, highest octet first: 0xC0A80105
    // becomes 192, 168, 1, 5 in bytes 12 to 15.
    for (int b = 0; b < 4; ++b) destination.meta_locator.address[12 + b] = uint8_t(entry->address >> (24 - 8 * b));
    // The item points at a proxy on this stack frame, so the delivery must be done with it when
    // the call returns; it cannot be turned into a deferred send as it stands.
    const RTPSDeliveryItem item{&destination, data};
    rtps_deliver_from_writer(&writer->io.base, &item, 1);
  }
}

// Owns `data` on every path, the refusal of a null writer included, so a caller must not touch the
// record after the call.
int BuiltinParticipantWriter_write_created(RtpsWriter *writer, Data *data, DomainParticipantProxy *destination) {
  if (writer == nullptr || data == nullptr) {
    if (data != nullptr) Data_free(data);
    return 1;
  }
  const uint32_t datagram = writer->participant->rtps.datagram_size;
  // A datagram size of 200 or less would make the subtraction wrap, so the piece becomes 0, which
  // the next test takes as "send whole" and which keeps the division below from dividing by zero.
  const uint32_t piece = datagram > SPDP_DATAGRAM_HEADROOM ? datagram - SPDP_DATAGRAM_HEADROOM : 0;
  const uint64_t size = Data_get_serialized_size(data);
  // The inline QoS counts towards the limit but is not cut itself. With a piece of 1200, a payload
  // of 1190 and 24 bytes of QoS exceed it and leave as a single DATA_FRAG holding all 1190 bytes.
  if (piece == 0 || uint64_t(piece) >= size + data->sample.inline_qos_length) {
    log_send(data, destination, "DATA(p)");
    DataWriter_send_data(writer, data, true, destination);
    Data_free(data);
    return 0;
  }
  if (destination != nullptr) {
    log_send(data, destination, "DATA_FRAG(p)");
  } else {
    DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataWriter Send DATA_FRAG(p) to multicast");
  }
  const auto *bytes = static_cast<const uint8_t *>(Data_get_serialized_data(data));
  // Rounds up: 3000 bytes in pieces of 1200 give (3000 + 1199) / 1200 = 3 fragments of 1200, 1200
  // and 600 bytes. Fragment numbers start at 1, hence the i - 1 in the offset.
  const uint64_t n = (size + piece - 1) / piece;
  for (uint64_t i = 1; i <= n; ++i) {
    const uint64_t offset = (i - 1) * piece;
    const uint64_t length = std::min<uint64_t>(piece, size - offset);
    // Each fragment starts as a clone, which brings the ids and the sequence number along, and
    // then gets a payload buffer of its own for its slice.
    Data *fragment = Data_clone(data);
    void *target = fragment != nullptr ? Data_alloc_serialized_dirty(fragment, length) : nullptr;
    if (target == nullptr) {
      if (fragment != nullptr) Data_free(fragment);
      Data_free(data);
      return 1;
    }
    std::memcpy(target, bytes + offset, length);
    fragment->kind = RTPS_KIND_DATA_FRAG;
    fragment->sample.fragment_starting_num = uint32_t(i);
    fragment->sample.fragments_in_submessage = 1;
    // The nominal piece size is stated even on the shorter last fragment, because the receiver
    // derives the offset from it: number 3 starts at 2 x 1200 = 2400.
    fragment->sample.fragment_size = piece;
    fragment->sample.sample_size = uint32_t(size);
    DataWriter_send_data(writer, fragment, true, destination);
    Data_free(fragment);
  }
  Data_free(data);
  return 0;
}

int BuiltinParticipantWriter_write_deleted(RtpsWriter *writer, DomainParticipantProxy *destination) {
  if (writer == nullptr) return 1;
  DISCOVERY_LOG(GLOG_LEVEL_VERBOSE, "DataWriter BuiltinParticipantWriter_write_deleted");
  RtpsParticipant *participant = writer->participant;
  // Disposed and unregistered.
  Data *data = spdp_new_record(participant, 0x3);
  if (data == nullptr) return 1;
  // Raising first puts the disposal after the announcements sent so far: with the counter at 4
  // they carried 5, and the disposal carries 6.
  data->sample.sequence_number = int64_t(spdp_sequence_number(participant, true));
  log_send(data, destination, "SPDP(p[UD])");
  DataWriter_send_data(writer, data, true, destination);
  spdp_send_to_static_locators(writer, data, "SPDP(p[UD])");
  Data_free(data);
  return 0;
}

int BuiltinParticipantSecureWriter_write_deleted(RtpsWriter *writer, DomainParticipantProxy *destination) {
  if (writer == nullptr) return 1;
  DISCOVERY_LOG(GLOG_LEVEL_VERBOSE, "DataWriter BuiltinParticipantWriter_write_deleted");
  RtpsParticipant *participant = writer->participant;
  Data *data = spdp_new_record(participant, 0x3);
  if (data == nullptr) return 1;
  // spdp_new_record fills in the plain SPDP ids, so both are replaced before the record is sent.
  data->writer_id = ENTITYID_SECURE_SPDP_WRITER;
  data->reader_id = ENTITYID_SECURE_SPDP_READER;
  // The number comes from the counter the plain disposal uses as well, so whichever of the two is
  // built second carries the higher one.
  data->sample.sequence_number = int64_t(spdp_sequence_number(participant, true));
  const uint32_t r = data->reader_id;
  DISCOVERY_LOG(GLOG_LEVEL_INFO, "DataWriter Send Secure SPDP(p[UD]) to " DISCOVERY_PREFIX_FORMAT " %02x%02x%02x%02x",
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (r >> 24) & 0xff, (r >> 16) & 0xff, (r >> 8) & 0xff, r & 0xff);
  DataWriter_send_data(writer, data, true, destination);
  spdp_send_to_static_locators(writer, data, "SPDP(p[UD])");
  Data_free(data);
  return 0;
}

void BuiltinParticipantWriter_on_announce(RtpsWriter *writer, DomainParticipantProxy *destination) {
  if (writer == nullptr) return;
  if (destination == nullptr) {
    Data *data = BuiltinParticipantWriter_create_spdp_data(writer, nullptr);
    if (data == nullptr) {
      DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot create SPDP Data");
      return;
    }
    spdp_send_to_static_locators(writer, data, "DATA(p)");
    if (BuiltinParticipantWriter_write_created(writer, data, nullptr) != 0) {
      DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot send SPDP multicast");
      return;
    }
    (void)queue_announce(writer, nullptr, announce_interval());
    return;
  }
  // A deleted record is announced to no more; its deletion cancelled the
  // queued announcement, not this one being run.
  std::atomic_ref<uint8_t> deleted(destination->deleted);
  // This test only spares work for a record already deleted. The second load, after queueing,
  // closes the gap: a deletion flagged before it is seen there, and one flagged later finds the
  // event already queued and can cancel it.
  if (deleted.load() != 0) return;
  Data *data = BuiltinParticipantWriter_create_spdp_data(writer, nullptr);
  if (data == nullptr || BuiltinParticipantWriter_write_created(writer, data, destination) != 0) {
    DISCOVERY_LOG(GLOG_LEVEL_WARN, "DataWriter Cannot send SPDP unicast");
    return;
  }
  RtpsParticipant *participant = writer->participant;
  // The unicast run also prompts the peer's publication and subscription readers, so endpoint
  // announcements lost earlier are asked for again at each run.
  heartbeat_builtin(DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_PUBLICATIONS_WRITER),
                    destination->publications_reader_proxy, "DataWriter Cannot find BuiltinPublicationsWriter");
  heartbeat_builtin(DomainParticipant_builtin_writer(participant, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER),
                    destination->subscriptions_reader_proxy, "DataWriter Cannot find BuiltinSubscriptionsWriter");
  // A deletion that ran meanwhile cancelled nothing: take the next one back.
  if (queue_announce(writer, destination, announce_interval()) && deleted.load() != 0)
    (void)korvo_event_cancel(participant->event_engine, PARTICIPANT_EVENT_ANNOUNCE, uintptr_t{2},
                             uint64_t(reinterpret_cast<uintptr_t>(destination)));
}
