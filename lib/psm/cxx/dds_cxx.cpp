// The C++ binding's untyped half: entity creation with default QoS, the
// deleters that give each C entity back through its parent, write, take and
// the matched statuses. Only the public C interface is called.
#include <korvodds/dds.hpp>

#include <atomic>
#include <new>

namespace dds {

namespace {

// Every code but dds_RETCODE_OK becomes an exception, dds_RETCODE_NO_DATA included, so a caller
// for whom an empty result is normal must test for it first, as the AnyLoanedSamples constructor
// does.
void check(dds_ReturnCode_t rc, const char *doing) {
  if (rc != dds_RETCODE_OK) throw core::Error(rc, doing);
}

// A created entity, or the error that the library logged the reason of.
template <typename E>
E *created(E *entity, const char *doing) {
  // The create calls report failure by a null pointer and carry no code, so the exception gets the
  // general dds_RETCODE_ERROR.
  if (entity == nullptr) throw core::Error(dds_RETCODE_ERROR, doing);
  return entity;
}

// A QoS record released at scope exit, whatever is thrown.
template <typename Q, dds_ReturnCode_t (*Finalize)(Q *)>
struct Qos {
  // Value-initialised because the destructor finalizes the record even when the call meant to fill
  // it has failed and thrown.
  Q qos{};
  Qos() = default;
  // Two copies would both finalize whatever the one record owns.
  Qos(const Qos &) = delete;
  Qos &operator=(const Qos &) = delete;
  ~Qos() { Finalize(&qos); }
};

// The default QoS of a new writer or reader of `parent` with the topic's
// QoS copied in, as an application following the DCPS order would make it.
template <typename Q, dds_ReturnCode_t (*Finalize)(Q *), typename P, typename Copy>
void endpoint_qos(Qos<Q, Finalize> &qos, P *parent, dds_Topic *topic, dds_ReturnCode_t (*get_default)(P *, Q *),
                  Copy copy) {
  // The order matters: the defaults fill the record first and the topic's values are laid over
  // them; the other way round the defaults would overwrite the topic's. The topic record is
  // finalized on return, the endpoint record by the caller.
  Qos<dds_TopicQos, dds_TopicQos_finalize> topic_qos;
  check(dds_Topic_get_qos(topic, &topic_qos.qos), "reading the topic QoS");
  check(get_default(parent, &qos.qos), "reading the default endpoint QoS");
  check(copy(parent, &qos.qos, &topic_qos.qos), "copying the topic QoS");
}

}  // namespace

namespace domain {

// A failure at any step throws out of the constructor with entity_ still unset, and the QoS record
// is finalized on the way out.
DomainParticipant::DomainParticipant(DomainId domain_id) : domain_id_(domain_id) {
  dds_DomainParticipantFactory *factory =
      created(dds_DomainParticipantFactory_get_instance(), "starting the participant factory");
  Qos<dds_DomainParticipantQos, dds_DomainParticipantQos_finalize> qos;
  check(dds_DomainParticipantFactory_get_default_participant_qos(factory, &qos.qos),
        "reading the default participant QoS");
  dds_DomainParticipant *p =
      created(dds_DomainParticipantFactory_create_participant(factory, domain_id, &qos.qos, nullptr, 0),
              "creating a participant");
  // Should the shared_ptr fail to allocate its control block, it calls the deleter on p itself, so
  // the participant does not leak. The factory is captured as a bare pointer, since nothing here
  // owns it.
  entity_ = std::shared_ptr<dds_DomainParticipant>(
      p, [factory](dds_DomainParticipant *e) { dds_DomainParticipantFactory_delete_participant(factory, e); });
}

}  // namespace domain

namespace detail {

void require_type_support(const dds_TypeSupport *type_support) {
  if (type_support == nullptr) throw core::Error(dds_RETCODE_ERROR, "building the type support");
}

// The type is registered with the participant first, because the topic is then created by that
// same type name.
std::shared_ptr<dds_Topic> create_topic(const domain::DomainParticipant &dp, const std::string &name,
                                        dds_TypeSupport *type_support, const std::string &type_name) {
  check(dds_TypeSupport_register_type(type_support, dp.delegate(), type_name.c_str()), "registering the type");
  Qos<dds_TopicQos, dds_TopicQos_finalize> qos;
  check(dds_DomainParticipant_get_default_topic_qos(dp.delegate(), &qos.qos), "reading the default topic QoS");
  dds_Topic *t =
      created(dds_DomainParticipant_create_topic(dp.delegate(), name.c_str(), type_name.c_str(), &qos.qos, nullptr, 0),
              "creating a topic");
  // The deleter holds a reference to the participant, so the participant outlives the topic even
  // after the caller has dropped its own DomainParticipant.
  std::shared_ptr<dds_DomainParticipant> parent = dp.shared();
  return std::shared_ptr<dds_Topic>(t, [parent](dds_Topic *e) { dds_DomainParticipant_delete_topic(parent.get(), e); });
}

}  // namespace detail

namespace pub {

// Follows the participant's pattern: default QoS, creation, then a deleter that gives the
// publisher back through the participant it keeps alive.
Publisher::Publisher(const domain::DomainParticipant &dp) {
  Qos<dds_PublisherQos, dds_PublisherQos_finalize> qos;
  check(dds_DomainParticipant_get_default_publisher_qos(dp.delegate(), &qos.qos), "reading the default publisher QoS");
  dds_Publisher *p =
      created(dds_DomainParticipant_create_publisher(dp.delegate(), &qos.qos, nullptr, 0), "creating a publisher");
  std::shared_ptr<dds_DomainParticipant> parent = dp.shared();
  entity_ = std::shared_ptr<dds_Publisher>(
      p, [parent](dds_Publisher *e) { dds_DomainParticipant_delete_publisher(parent.get(), e); });
}

// The writer starts from the publisher's defaults with the topic's QoS copied in. If creation
// fails, nothing is left to undo but the QoS records, which finalize themselves.
AnyDataWriter::AnyDataWriter(const Publisher &pub, const std::shared_ptr<dds_Topic> &topic) {
  Qos<dds_DataWriterQos, dds_DataWriterQos_finalize> qos;
  endpoint_qos(qos, pub.delegate(), topic.get(), dds_Publisher_get_default_datawriter_qos,
               dds_Publisher_copy_from_topic_qos);
  dds_DataWriter *w = created(dds_Publisher_create_datawriter(pub.delegate(), topic.get(), &qos.qos, nullptr, 0),
                              "creating a data writer");
  // The topic stays until its writer is gone: a topic in use cannot be deleted.
  std::shared_ptr<dds_Publisher> parent = pub.shared();
  // The deleter body runs before its captures are destroyed, so the writer is deleted first and
  // the references to its publisher and topic are dropped afterwards.
  entity_ = std::shared_ptr<dds_DataWriter>(
      w, [parent, topic](dds_DataWriter *e) { dds_Publisher_delete_datawriter(parent.get(), e); });
}

core::status::PublicationMatchedStatus AnyDataWriter::publication_matched_status() const {
  dds_PublicationMatchedStatus s{};
  check(dds_DataWriter_get_publication_matched_status(entity_.get(), &s), "reading the publication matched status");
  return core::status::PublicationMatchedStatus(s);
}

// With the nil handle the library finds the instance from the sample's own key values.
void AnyDataWriter::write_untyped(const void *sample) const {
  check(dds_DataWriter_write(entity_.get(), sample, dds_HANDLE_NIL), "writing a sample");
}

}  // namespace pub

namespace sub {

// Same pattern as Publisher: the deleter's copy of the participant pointer keeps the parent until
// the subscriber is deleted.
Subscriber::Subscriber(const domain::DomainParticipant &dp) {
  Qos<dds_SubscriberQos, dds_SubscriberQos_finalize> qos;
  check(dds_DomainParticipant_get_default_subscriber_qos(dp.delegate(), &qos.qos),
        "reading the default subscriber QoS");
  dds_Subscriber *s =
      created(dds_DomainParticipant_create_subscriber(dp.delegate(), &qos.qos, nullptr, 0), "creating a subscriber");
  std::shared_ptr<dds_DomainParticipant> parent = dp.shared();
  entity_ = std::shared_ptr<dds_Subscriber>(
      s, [parent](dds_Subscriber *e) { dds_DomainParticipant_delete_subscriber(parent.get(), e); });
}

// The sequences a take fills; one pair is kept by the reader between takes,
// so that steady reading allocates no new ones.
struct Sequences {
  // Both start null so that a pair left half built when lend_sequences throws holds no stray
  // pointer when it is destroyed.
  dds_DataSeq *data = nullptr;
  dds_SampleInfoSeq *infos = nullptr;
  ~Sequences() {
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
  }
};

// A reader with its parents; outlives every loan it made.
class ReaderState {
 public:
  // Takes over the reader: from here on the destructor deletes it.
  ReaderState(std::shared_ptr<dds_Subscriber> subscriber, std::shared_ptr<dds_Topic> topic, dds_DataReader *reader)
      : subscriber_(std::move(subscriber)), topic_(std::move(topic)), reader_(reader) {}
  ReaderState(const ReaderState &) = delete;
  ReaderState &operator=(const ReaderState &) = delete;
  ~ReaderState() {
    // The spare pair goes first and the reader next. The subscriber and topic are members, so they
    // are released after this body, when the reader no longer uses them.
    delete spare_.load();
    dds_Subscriber_delete_datareader(subscriber_.get(), reader_);
  }
  dds_DataReader *reader() const noexcept { return reader_; }

  std::unique_ptr<Sequences> lend_sequences() {
    // The atomic exchange empties the slot as it reads it, so two threads taking at once cannot
    // get the same pair; the second finds null and builds its own.
    std::unique_ptr<Sequences> s(spare_.exchange(nullptr));
    if (s != nullptr) return s;
    s = std::make_unique<Sequences>();
    s->data = dds_DataSeq_create(8);
    s->infos = dds_SampleInfoSeq_create(8);
    if (s->data == nullptr || s->infos == nullptr) throw std::bad_alloc();
    return s;
  }

  void give_back(std::unique_ptr<Sequences> s) noexcept {
    Sequences *expected = nullptr;
    // The pair is kept if the slot is empty, otherwise it is deleted with s on return. With two
    // loans open, the first to end fills the slot and the second frees its pair.
    if (spare_.compare_exchange_strong(expected, s.get())) s.release();
  }

 private:
  std::shared_ptr<dds_Subscriber> subscriber_;
  std::shared_ptr<dds_Topic> topic_;  // a topic in use cannot be deleted
  dds_DataReader *reader_;
  std::atomic<Sequences *> spare_{nullptr};
};

struct AnyLoanedSamples::Loan {
  // Declared before seqs because the constructor initialises seqs by calling through reader.
  std::shared_ptr<ReaderState> reader;
  std::unique_ptr<Sequences> seqs;
  // Set once a take has succeeded; until then there is no loan to return and length() gives 0.
  bool lent = false;
  explicit Loan(std::shared_ptr<ReaderState> r) : reader(std::move(r)), seqs(reader->lend_sequences()) {}
  Loan(const Loan &) = delete;
  Loan &operator=(const Loan &) = delete;
  // The loan is returned before the pair goes back, so the next take never receives sequences that
  // still hold lent samples.
  ~Loan() {
    if (lent) dds_DataReader_return_loan(reader->reader(), seqs->data, seqs->infos);
    reader->give_back(std::move(seqs));
  }
};

// The Loan exists before the take, so if check throws below, its destructor still puts the
// sequences back, without returning a loan as lent is false.
AnyLoanedSamples::AnyLoanedSamples(const std::shared_ptr<ReaderState> &reader) : loan_(std::make_shared<Loan>(reader)) {
  dds_ReturnCode_t rc =
      dds_DataReader_take(reader->reader(), loan_->seqs->data, loan_->seqs->infos, dds_LENGTH_UNLIMITED,
                          dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
  // Nothing to read is a normal outcome and leaves an empty set of length 0.
  if (rc == dds_RETCODE_NO_DATA) return;
  check(rc, "taking samples");
  loan_->lent = true;
}

uint32_t AnyLoanedSamples::length() const noexcept {
  return loan_->lent ? dds_SampleInfoSeq_length(loan_->seqs->infos) : 0;
}

// The index goes straight to the sequence, so callers keep it below length().
const void *AnyLoanedSamples::data_at(uint32_t index) const noexcept {
  return dds_DataSeq_get(loan_->seqs->data, index);
}

const dds_SampleInfo *AnyLoanedSamples::info_at(uint32_t index) const noexcept {
  return static_cast<const dds_SampleInfo *>(dds_SampleInfoSeq_get(loan_->seqs->infos, index));
}

AnyDataReader::AnyDataReader(const Subscriber &sub, const std::shared_ptr<dds_Topic> &topic) {
  Qos<dds_DataReaderQos, dds_DataReaderQos_finalize> qos;
  endpoint_qos(qos, sub.delegate(), topic.get(), dds_Subscriber_get_default_datareader_qos,
               dds_Subscriber_copy_from_topic_qos);
  dds_DataReader *r =
      created(dds_Subscriber_create_datareader(sub.delegate(), reinterpret_cast<dds_TopicDescription *>(topic.get()),
                                               &qos.qos, nullptr, 0),
              "creating a data reader");
  // Until ReaderState exists, nobody owns r. A failed allocation here would leak the reader, so it
  // is deleted by hand before the exception goes on.
  try {
    state_ = std::make_shared<ReaderState>(sub.shared(), topic, r);
  } catch (...) {
    dds_Subscriber_delete_datareader(sub.delegate(), r);
    throw;
  }
}

core::status::SubscriptionMatchedStatus AnyDataReader::subscription_matched_status() const {
  dds_SubscriptionMatchedStatus s{};
  check(dds_DataReader_get_subscription_matched_status(state_->reader(), &s),
        "reading the subscription matched status");
  return core::status::SubscriptionMatchedStatus(s);
}

dds_DataReader *AnyDataReader::delegate() const noexcept {
  return state_->reader();
}

// The samples share the reader's state, so they stay readable after this AnyDataReader is gone.
AnyLoanedSamples AnyDataReader::take_untyped() const {
  return AnyLoanedSamples(state_);
}

}  // namespace sub

}  // namespace dds
