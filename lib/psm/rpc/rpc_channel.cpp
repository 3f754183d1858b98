// The DDS side of request-reply endpoints, over the library's public calls.
#include <korvodds/dds.h>

#include <rpc/korvo/rpc/Channel.hpp>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace korvo {
namespace rpc {
namespace detail {

namespace {

// Builds one side of a request-reply service from two topics, one writer and one reader; the role
// decides which topic is written and which is read. A request is stamped with the GUID of the
// channel's own reader and a running sequence number. take() passes that identity to the visitor
// along with the record, and write_reply() stamps the reply with the identity it is given, so a
// reply carries the identity of its request. Writes and takes are guarded by separate mutexes, so
// a reply that waits for its reader does not hold up a take.
[[noreturn]] void fail(const std::string &service, const char *what) {
  throw std::runtime_error("request-reply service " + service + ": " + what);
}

// A QoS record released at scope exit.
template <typename Q, dds_ReturnCode_t (*Finalize)(Q *)>
struct Qos {
  // Zeroed first, because the destructor finalizes the record even when the call that should fill
  // it fails and fail() throws.
  Q qos{};
  Qos() = default;
  // A copy would share what the record points to, and both destructors would finalize it.
  Qos(const Qos &) = delete;
  Qos &operator=(const Qos &) = delete;
  ~Qos() { Finalize(&qos); }
};

// Requests and replies are few and each matters: reliable, and kept until
// taken or acknowledged.
template <typename Q>
void keep_every_sample(Q *qos) {
  qos->reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  // With keep-last, a newer sample of the same instance could push out an older one that nobody
  // has taken yet.
  qos->history.kind = dds_KEEP_ALL_HISTORY_QOS;
}

// A given name wins over the one in the type support; with neither the result is null, which the
// constructor turns into an error. The pointer may lead into `given`, so it is good only while
// that string lives unchanged.
const char *type_name_of(const std::string &given, dds_TypeSupport *type) {
  if (!given.empty()) return given.c_str();
  return type != nullptr ? dds_TypeSupport_get_type_name(type) : nullptr;
}

// Entity ids reach us in either byte order (as held, or as on the wire).
bool same_reader(const dds_GUID_t &guid, const SampleIdentity &reader) {
  // The prefix is compared as plain bytes and has one form only; the entity id is a 32-bit number
  // and is tried both ways, so 0x00000107 also matches 0x07010000.
  return std::memcmp(guid.prefix, reader.guid_prefix().data(), 12) == 0 &&
         (guid.entity_id == reader.entity_id() || __builtin_bswap32(guid.entity_id) == reader.entity_id());
}

// How long a service waits for a requester's reply reader before it sends
// the reply anyway (the reader is normally matched long before).
constexpr auto kReaderMatchLimit = std::chrono::seconds(10);
// The pause between checks in wait_matched() and write_reply(); at 5 ms the 10 s limit allows for
// about 2000 checks at most.
constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

// Creates things in order of need: registered types, topics, publisher and subscriber, writer and
// reader, then the wait set. Any failed step throws with the service name in the message, so a
// constructed channel has all of its entities.
Channel::Channel(Role role, dds_DomainParticipant *participant, const std::string &service_name,
                 const std::string &request_type_name, dds_TypeSupport *request_type,
                 const std::string &reply_type_name, dds_TypeSupport *reply_type)
    : role_(role), participant_(participant) {
  if (participant == nullptr) fail(service_name, "no participant");
  const char *request_name = type_name_of(request_type_name, request_type);
  const char *reply_name = type_name_of(reply_type_name, reply_type);
  if (request_name == nullptr || reply_name == nullptr) fail(service_name, "no request or reply type name");
  // Registered under the resolved name because the topic below is created by that same name.
  // Without a type support this step is skipped and the topic is created by name alone.
  if (request_type != nullptr &&
      dds_TypeSupport_register_type(request_type, participant, request_name) != dds_RETCODE_OK)
    fail(service_name, "the request type cannot be registered");
  if (reply_type != nullptr && dds_TypeSupport_register_type(reply_type, participant, reply_name) != dds_RETCODE_OK)
    fail(service_name, "the reply type cannot be registered");
  // The destructor does not run for an object whose constructor throws, so the handler has to give
  // back whatever was created so far.
  try {
    Qos<dds_TopicQos, dds_TopicQos_finalize> topic_qos;
    if (dds_DomainParticipant_get_default_topic_qos(participant, &topic_qos.qos) != dds_RETCODE_OK)
      fail(service_name, "no default topic QoS");
    // Both sides derive the topic names from the service name: "Add" gives "Add_Request" and
    // "Add_Reply". A client and a service meet only if they use the same service name.
    request_topic_ = dds_DomainParticipant_create_topic(participant, (service_name + "_Request").c_str(), request_name,
                                                        &topic_qos.qos, nullptr, 0);
    reply_topic_ = dds_DomainParticipant_create_topic(participant, (service_name + "_Reply").c_str(), reply_name,
                                                      &topic_qos.qos, nullptr, 0);
    if (request_topic_ == nullptr || reply_topic_ == nullptr) fail(service_name, "the topics cannot be created");
    Qos<dds_PublisherQos, dds_PublisherQos_finalize> pub_qos;
    Qos<dds_SubscriberQos, dds_SubscriberQos_finalize> sub_qos;
    if (dds_DomainParticipant_get_default_publisher_qos(participant, &pub_qos.qos) != dds_RETCODE_OK ||
        dds_DomainParticipant_get_default_subscriber_qos(participant, &sub_qos.qos) != dds_RETCODE_OK)
      fail(service_name, "no default publisher or subscriber QoS");
    publisher_ = dds_DomainParticipant_create_publisher(participant, &pub_qos.qos, nullptr, 0);
    subscriber_ = dds_DomainParticipant_create_subscriber(participant, &sub_qos.qos, nullptr, 0);
    if (publisher_ == nullptr || subscriber_ == nullptr) fail(service_name, "no publisher or subscriber");
    // The two roles are mirror images: what a client writes a service reads, and the other way
    // round.
    dds_Topic *written = role == Role::client ? request_topic_ : reply_topic_;
    dds_Topic *read = role == Role::client ? reply_topic_ : request_topic_;
    Qos<dds_DataWriterQos, dds_DataWriterQos_finalize> writer_qos;
    Qos<dds_DataReaderQos, dds_DataReaderQos_finalize> reader_qos;
    if (dds_Publisher_get_default_datawriter_qos(publisher_, &writer_qos.qos) != dds_RETCODE_OK ||
        dds_Subscriber_get_default_datareader_qos(subscriber_, &reader_qos.qos) != dds_RETCODE_OK)
      fail(service_name, "no default writer or reader QoS");
    // Has to follow the loading of the defaults, which would overwrite these settings. All other
    // policies stay at their defaults.
    keep_every_sample(&writer_qos.qos);
    keep_every_sample(&reader_qos.qos);
    writer_ = dds_Publisher_create_datawriter(publisher_, written, &writer_qos.qos, nullptr, 0);
    reader_ = dds_Subscriber_create_datareader(subscriber_, reinterpret_cast<dds_TopicDescription *>(read),
                                               &reader_qos.qos, nullptr, 0);
    if (writer_ == nullptr || reader_ == nullptr) fail(service_name, "the writer or reader cannot be created");
    // With all three masks open, the condition holds as long as the reader has any sample, seen
    // before or not. Taking the samples is what clears it.
    condition_ =
        dds_DataReader_create_readcondition(reader_, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
    waitset_ = dds_WaitSet_create();
    data_ = dds_DataSeq_create(8);
    infos_ = dds_SampleInfoSeq_create(8);
    active_ = dds_ConditionSeq_create(1);
    if (condition_ == nullptr || waitset_ == nullptr || data_ == nullptr || infos_ == nullptr || active_ == nullptr ||
        dds_WaitSet_attach_condition(waitset_, reinterpret_cast<dds_Condition *>(condition_)) != dds_RETCODE_OK)
      fail(service_name, "out of memory");
    dds_GUID_t guid{};
    if (dds_Entity_get_guid(reinterpret_cast<dds_Entity *>(reader_), &guid) != dds_RETCODE_OK)
      fail(service_name, "the reader has no GUID");
    // The identity is that of the reader, not the writer, because write_reply() on the other side
    // looks for this very reader among its matched ones. The sequence number 0 is only a filler;
    // write_request() puts in the real one.
    own_ = SampleIdentity(guid.prefix, guid.entity_id, 0);
  } catch (...) {
    release();
    throw;
  }
}

Channel::~Channel() {
  release();
}

// Deletes in reverse order of creation, since DDS refuses to delete an entity that still contains
// others or a topic that is still in use. The wait set goes before the condition attached to it.
// Null checks let this run on a half-built channel, and resetting each pointer makes a second call
// do nothing.
void Channel::release() noexcept {
  if (waitset_ != nullptr) dds_WaitSet_delete(waitset_);
  waitset_ = nullptr;
  if (reader_ != nullptr && condition_ != nullptr) dds_DataReader_delete_readcondition(reader_, condition_);
  condition_ = nullptr;
  if (reader_ != nullptr) dds_Subscriber_delete_datareader(subscriber_, reader_);
  reader_ = nullptr;
  if (writer_ != nullptr) dds_Publisher_delete_datawriter(publisher_, writer_);
  writer_ = nullptr;
  if (subscriber_ != nullptr) dds_DomainParticipant_delete_subscriber(participant_, subscriber_);
  subscriber_ = nullptr;
  if (publisher_ != nullptr) dds_DomainParticipant_delete_publisher(participant_, publisher_);
  publisher_ = nullptr;
  if (request_topic_ != nullptr) dds_DomainParticipant_delete_topic(participant_, request_topic_);
  request_topic_ = nullptr;
  if (reply_topic_ != nullptr) dds_DomainParticipant_delete_topic(participant_, reply_topic_);
  reply_topic_ = nullptr;
  if (data_ != nullptr) dds_DataSeq_delete(data_);
  data_ = nullptr;
  if (infos_ != nullptr) dds_SampleInfoSeq_delete(infos_);
  infos_ = nullptr;
  if (active_ != nullptr) dds_ConditionSeq_delete(active_);
  active_ = nullptr;
}

// Both directions must be matched: with only the writer matched, a request could arrive while its
// reply has no way back. A status call that fails counts as not matched.
bool Channel::matched() const {
  dds_PublicationMatchedStatus pub{};
  dds_SubscriptionMatchedStatus sub{};
  return dds_DataWriter_get_publication_matched_status(writer_, &pub) == dds_RETCODE_OK && pub.current_count > 0 &&
         dds_DataReader_get_subscription_matched_status(reader_, &sub) == dds_RETCODE_OK && sub.current_count > 0;
}

// There is no time limit here: the call blocks for as long as no peer is matched in both
// directions.
void Channel::wait_matched() const {
  while (!matched()) std::this_thread::sleep_for(kPoll);
}

namespace {

// Puts the identity into the source GUID and sequence fields, the same ones take() reads it back
// from. Fields not set here stay zero.
dds_SampleInfoEx stamped(dds_DomainParticipant *participant, const SampleIdentity &identity) {
  dds_SampleInfoEx info{};
  dds_DomainParticipant_get_current_time(participant, &info.info.source_timestamp);
  std::memcpy(info.src_guid_prefix, identity.guid_prefix().data(), sizeof info.src_guid_prefix);
  info.src_entity_id = identity.entity_id();
  info.seq = identity.sequence_number();
  return info;
}

}  // namespace

// The lock spans choosing the number, writing and counting up, so concurrent callers get different
// ids and requests go out in number order.
SampleIdentity Channel::write_request(const void *record) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  uint8_t prefix[12];
  std::memcpy(prefix, own_.guid_prefix().data(), sizeof prefix);
  const SampleIdentity id(prefix, own_.entity_id(), next_sequence_);
  const dds_SampleInfoEx info = stamped(participant_, id);
  if (dds_DataWriter_write_w_sampleinfoex(writer_, record, &info) != dds_RETCODE_OK)
    throw std::runtime_error("the request cannot be written");
  // Counted up only after a successful write: if request 7 fails, the exception leaves the counter
  // at 7 and the next request uses it.
  next_sequence_++;
  return id;
}

// Call it with write_mutex_ held, since it reads and extends known_readers_. A reader once found
// is remembered, so later replies to it skip the query to the writer. A failed query gives false,
// and write_reply() then tries again.
bool Channel::reader_matched(const SampleIdentity &reader) {
  for (const SampleIdentity &known : known_readers_)
    if (known.same_source(reader)) return true;
  dds_InstanceHandleSeq *handles = dds_InstanceHandleSeq_create(4);
  if (handles == nullptr) return false;
  bool found = false;
  if (dds_DataWriter_get_matched_subscriptions(writer_, handles) == dds_RETCODE_OK) {
    for (uint32_t i = 0; i < dds_InstanceHandleSeq_length(handles) && !found; i++) {
      dds_GUID_t guid{};
      // A handle whose GUID cannot be read is passed over and the search goes on.
      found = dds_DataWriter_get_guid_from_subscription_handle(writer_, dds_InstanceHandleSeq_get(handles, i), &guid) ==
                  dds_RETCODE_OK &&
              same_reader(guid, reader);
    }
  }
  dds_InstanceHandleSeq_delete(handles);
  if (found) known_readers_.push_back(reader);
  return found;
}

// A failed write is reported as false here, whereas write_request() throws. The mutex stays held
// during the wait, so other writes on this channel queue behind it.
bool Channel::write_reply(const void *record, const SampleIdentity &to) {
  std::lock_guard<std::mutex> guard(write_mutex_);
  // A reply written before the requester's reader is matched would not
  // reach it: wait for the match the requester has seen already.
  const auto limit = std::chrono::steady_clock::now() + kReaderMatchLimit;
  while (!reader_matched(to) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(kPoll);
  // Carries the identity of the request, including its sequence number, and not own_, so that the
  // requester can tell which request is answered.
  const dds_SampleInfoEx info = stamped(participant_, to);
  return dds_DataWriter_write_w_sampleinfoex(writer_, record, &info) == dds_RETCODE_OK;
}

// Returns how many records were visited, which can be fewer than were taken; no data and a failed
// take both give 0. The visitor runs with take_mutex_ held, so it must not call take() on this
// channel, and it must copy what it wants to keep of a record, because the memory is only on loan.
size_t Channel::take(int32_t max_samples, Visit visit, void *context) {
  std::lock_guard<std::mutex> guard(take_mutex_);
  if (dds_DataReader_take_w_sampleinfoex(reader_, data_, infos_, max_samples < 0 ? dds_LENGTH_UNLIMITED : max_samples,
                                         dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                                         dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK)
    return 0;
  // The loan goes back whatever a visit throws.
  struct Loan {
    // Created only after a successful take, as otherwise there is no loan to return. It is
    // destroyed before `guard`, so the shared sequences are given back while take_mutex_ is still
    // held.
    Channel *self;
    ~Loan() { dds_DataReader_return_loan(self->reader_, self->data_, self->infos_); }
  } loan{this};
  size_t visited = 0;
  const uint32_t n = dds_DataSeq_length(data_);
  for (uint32_t i = 0; i < n; i++) {
    // The extended take fills this sequence with the larger info records, which is what makes the
    // cast right; the plain type has no source identity.
    const auto *info = static_cast<const dds_SampleInfoEx *>(dds_SampleInfoSeq_get(infos_, i));
    const void *record = dds_DataSeq_get(data_, i);
    // Samples without valid data only report a change of instance state, such as a dispose. They
    // are not counted: five taken with one of these gives 4.
    if (info == nullptr || !info->info.valid_data || record == nullptr) continue;
    uint8_t prefix[12];
    std::memcpy(prefix, info->src_guid_prefix, sizeof prefix);
    visit(context, SampleIdentity(prefix, info->src_entity_id, info->seq), record);
    visited++;
  }
  return visited;
}

// False means a timeout or a failed wait alike. True takes nothing out of the reader, so another
// thread may still empty it before the caller's take().
bool Channel::wait_for_data(std::chrono::milliseconds limit) {
  // Split into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
  dds_Duration_t timeout{static_cast<int32_t>(limit.count() / 1000),
                         static_cast<uint32_t>((limit.count() % 1000) * 1000000)};
  return dds_WaitSet_wait(waitset_, active_, &timeout) == dds_RETCODE_OK;
}

}  // namespace detail
}  // namespace rpc
}  // namespace korvo
