// Two processes exchange samples of a rich keyed type on loopback in the
// test's private network namespace. One knows the type from IDL text loaded
// at run time; the other knows only its name and takes the type discovery
// delivered. Each prints every field of every sample through the accessors;
// the printouts must be equal. Then the other way round, the receiving side
// reading native samples through the plain type support generated code
// registers, seen through the accessors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <korvodds/dcps.h>
#include <korvodds/dynamictypesupport.h>
#include <korvodds/factory.h>

#include "child_process.h"
#include "config.h"
#include "dds/dcps/domain/participant_test_support.h"
#include "dynamic_data.h"
#include "dynamic_data_print.h"
#include "pcap_capture.h"

namespace {

using korvo::dyndata::test::print_value;
using korvo::test::ChildSignal;
using korvo::test::exit_code;
using korvo::test::fork_into;
using korvo::test::read_whole_file;

// The sample index i runs from 0 to 999, and each value derived from it in fill must fit its
// member over that range. The largest wide character, for example, is 0x4E00 + 999 = 0x51E7, which
// still fits 16 bits.
constexpr int kSamples = 1000;
// Caps each polling loop here at 60,000 rounds of a 1 ms sleep, so a peer that never shows up ends
// a loop after about a minute instead of hanging the test.
constexpr int kWaitSteps = 60000;  // of 1 ms: a bound, not a measure

const char *kIdl = R"(
  module M {
    enum Color { RED = 1, GREEN = 2, BLUE = 7 };
    @bit_bound(16) bitmask Flags { F0, F1, F2, F3 };
    struct Inner { long a; string s; };
    union U switch (Color) { case RED: long r; case GREEN: string g; case BLUE: Inner b; };
    struct Outer {
      @key long id;
      Inner inner;
      sequence<Inner> inners;
      string name;
      wstring wname;
      Color color;
      Flags flags;
      U u;
      @optional long opt;
      short grid[2][3];
    };
  };
)";
// Used both to pick the struct out of the IDL and as the name the type is registered and looked up
// under. The two processes find each other's type by this string, so both must use the same one.
const char *kTypeName = "M::Outer";
const char *kTopic = "DynamicExchange";

// Makes a malloc'ed copy for the string setters. No caller in this file frees the result; each
// copy goes straight into a setter call.
char *heap(const std::string &s) {
  return strdup(s.c_str());
}

uint32_t id_of(dds_DynamicData *d, const char *name) {
  return dds_DynamicData_get_member_id_by_name(d, name);
}

// Parses kIdl and builds the type in two steps. The builder is needed only until the build and is
// deleted here, while the type goes to the caller. A null return means the IDL did not parse; a
// failed build also comes back as null.
dds_DynamicType *load_type() {
  dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type_w_document(
      dds_DynamicTypeBuilderFactory_get_instance(), kIdl, kTypeName, nullptr);
  if (b == nullptr) return nullptr;
  dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
  DynamicTypeBuilder_delete(b);
  return t;
}

// Sample i: every member derived from i.
bool fill(dds_DynamicData *d, dds_DynamicType *inner_type, int i) {
  // Sixteen key values are shared by all samples, so 1000 samples give instances 0 to 7 63 samples
  // each and instances 8 to 15 62 each. For i = 5 the sample gets id 5, inner {15, "inner5"}, one
  // sequence element, color 7, flags F0 and F2, union member r = 5, no opt, and grid cells 5 to
  // 10.
  bool ok = dds_DynamicData_set_int32_value(d, id_of(d, "id"), i % 16) == 0;
  dds_DynamicData *inner = dds_DynamicData_loan_value(d, id_of(d, "inner"));
  // Members of Inner are addressed by id in declaration order, 0 for a and 1 for s. Reordering the
  // struct in kIdl would break these calls, unlike those that look the id up by name.
  ok = ok && inner != nullptr && dds_DynamicData_set_int32_value(inner, 0, i * 3) == 0 &&
       dds_DynamicData_set_string_value(inner, 1, heap("inner" + std::to_string(i))) == 0;
  // Each loan is given back before the next one is taken from d, also when an earlier step has
  // already set ok to false.
  dds_DynamicData_return_loaned_value(d, inner);
  dds_DynamicData *seq = dds_DynamicData_loan_value(d, id_of(d, "inners"));
  ok = ok && seq != nullptr;
  // The length cycles through 0 to 3, so every fourth sample carries an empty sequence. With i = 7
  // there are three elements: {0, "x"}, {-1, "xx"} and {-2, "xxx"}.
  for (int k = 0; ok && k < i % 4; ++k) {
    dds_DynamicData *e = dds_DynamicDataFactory_create_data(dds_DynamicDataFactory_get_instance(), inner_type);
    ok = e != nullptr && dds_DynamicData_set_int32_value(e, 0, -k) == 0 &&
         dds_DynamicData_set_string_value(e, 1, heap(std::string(size_t(k + 1), 'x'))) == 0 &&
         dds_DynamicData_set_complex_value(seq, uint32_t(k), e) == 0;
  }
  dds_DynamicData_return_loaned_value(d, seq);
  ok = ok && dds_DynamicData_set_string_value(d, id_of(d, "name"), heap("name-" + std::to_string(i))) == 0;
  // Room for three characters and a terminator. calloc zeroes the fourth unit and nothing below
  // writes it, so it ends the string.
  auto *wide = static_cast<uint16_t *>(std::calloc(4, sizeof(uint16_t)));
  wide[0] = u'w';
  wide[1] = static_cast<uint16_t>(0x263A + i % 3);
  wide[2] = static_cast<uint16_t>(0x4E00 + i);
  ok = ok && dds_DynamicData_set_wstring_value(d, id_of(d, "wname"), wide) == 0;
  // The enumerators in kIdl are 1, 2 and 7, not consecutive, so the values come from a table
  // instead of from i % 3 itself.
  const int64_t colors[] = {1, 2, 7};
  ok = ok && dds_DynamicData_set_enum_value(d, id_of(d, "color"), colors[i % 3]) == 0;
  dds_DynamicData *flags = dds_DynamicData_loan_value(d, id_of(d, "flags"));
  ok = ok && flags != nullptr;
  // Bit f of i becomes flag f, so all sixteen combinations of F0 to F3 come round every 16
  // samples.
  for (uint32_t f = 0; ok && f < 4; ++f) ok = dds_DynamicData_set_boolean_value(flags, f, ((i >> f) & 1) != 0) == 0;
  dds_DynamicData_return_loaned_value(d, flags);
  dds_DynamicData *u = dds_DynamicData_loan_value(d, id_of(d, "u"));
  // Member id 0 of the union is its discriminator, and it is set before the branch member because
  // it decides which branch is active. The index is one ahead of the one used for color, so the
  // two enum values differ in every sample.
  ok = ok && u != nullptr && dds_DynamicData_set_enum_value(u, 0, colors[(i + 1) % 3]) == 0;
  // These three conditions must stay in step with the table: index 0 is RED and member r (id 1),
  // index 1 is GREEN and g (id 2), index 2 is BLUE and b (id 3). For i = 4, (4 + 1) % 3 = 2
  // selects BLUE, and b gets a = 28.
  if (ok && (i + 1) % 3 == 0) ok = dds_DynamicData_set_int32_value(u, 1, i) == 0;
  if (ok && (i + 1) % 3 == 1) ok = dds_DynamicData_set_string_value(u, 2, heap("g" + std::to_string(i))) == 0;
  if (ok && (i + 1) % 3 == 2) {
    dds_DynamicData *b = dds_DynamicData_loan_value(u, 3);
    ok = b != nullptr && dds_DynamicData_set_int32_value(b, 0, 7 * i) == 0 &&
         dds_DynamicData_set_string_value(b, 1, heap("b")) == 0;
    dds_DynamicData_return_loaned_value(u, b);
  }
  dds_DynamicData_return_loaned_value(d, u);
  // Odd samples leave the optional member alone instead of clearing it, so they rely on the caller
  // handing in data without a value from the sample before.
  if (ok && i % 2 == 0) ok = dds_DynamicData_set_int32_value(d, id_of(d, "opt"), -i) == 0;
  dds_DynamicData *grid = dds_DynamicData_loan_value(d, id_of(d, "grid"));
  ok = ok && grid != nullptr;
  // The 2 by 3 array is filled through one flat index from 0 to 5.
  for (uint32_t g = 0; ok && g < 6; ++g) ok = dds_DynamicData_set_int16_value(grid, g, int16_t(i + int(g))) == 0;
  dds_DynamicData_return_loaned_value(d, grid);
  return ok;
}

// The factory, with type descriptions announced in discovery (what the
// other side's lookup of delivered types reads).
dds_DomainParticipantFactory *announcing_factory() {
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  // The setting has to be in place before a participant is created, so every path here calls this
  // function ahead of create_on_loopback. The configuration is checked only after the factory was
  // fetched.
  if (factory != nullptr && KORVODDS_CONFIG != nullptr) KORVODDS_CONFIG->extra.use_vendor_specific_parameter = 1;
  return factory;
}

// The entities one process needs for its end of the exchange. open_side fills it when the type is
// known up front; the paths that wait for a delivered type fill it by hand, factory included,
// since close_side needs that to delete the participant.
struct Side {
  dds_DomainParticipantFactory *factory = nullptr;
  dds_DomainParticipant *participant = nullptr;
  dds_Topic *topic = nullptr;
};

// The order matters: the type is registered with the participant before the topic, which refers to
// it by kTypeName. Returns false at the first step that fails, including a null support.
bool open_side(Side &s, dds_TypeSupport *support) {
  s.factory = announcing_factory();
  s.participant = s.factory != nullptr ? korvo::test::create_on_loopback(s.factory, 7) : nullptr;
  if (s.participant == nullptr || support == nullptr) return false;
  if (dds_TypeSupport_register_type(support, s.participant, kTypeName) != dds_RETCODE_OK) return false;
  s.topic = dds_DomainParticipant_create_topic(s.participant, kTopic, kTypeName, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  return s.topic != nullptr;
}

// Contained entities go first, because DDS refuses to delete a participant that still owns any.
// Callers delete their type support only after this, while no participant has it registered any
// more.
void close_side(Side &s) {
  if (s.participant != nullptr) {
    dds_DomainParticipant_delete_contained_entities(s.participant);
    dds_DomainParticipantFactory_delete_participant(s.factory, s.participant);
  }
  dds_DomainParticipantFactory_shutdown();
}

// Offers what reliable_reader requests; a best-effort writer would never match a reliable reader.
// Keeping all history means no sample is replaced by a later one of the same key, and a write held
// up by a slow reader may block for up to 30 seconds.
dds_DataWriter *reliable_writer(Side &s) {
  dds_Publisher *pub = dds_DomainParticipant_create_publisher(s.participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
  if (pub == nullptr) return nullptr;
  dds_DataWriterQos qos;
  dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.reliability.max_blocking_time = {30, 0};
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataWriter *w = dds_Publisher_create_datawriter(pub, s.topic, &qos, nullptr, 0);
  dds_DataWriterQos_finalize(&qos);
  return w;
}

// Keep-all is needed because many samples share a key: with the default depth of one, a later
// sample of an instance would push out an earlier one not yet taken, and the printouts would
// differ.
dds_DataReader *reliable_reader(Side &s) {
  dds_Subscriber *sub = dds_DomainParticipant_create_subscriber(s.participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
  if (sub == nullptr) return nullptr;
  dds_DataReaderQos qos;
  dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
  qos.reliability.kind = dds_RELIABLE_RELIABILITY_QOS;
  qos.history.kind = dds_KEEP_ALL_HISTORY_QOS;
  dds_DataReader *r =
      dds_Subscriber_create_datareader(sub, reinterpret_cast<dds_TopicDescription *>(s.topic), &qos, nullptr, 0);
  dds_DataReaderQos_finalize(&qos);
  return r;
}

// Must succeed before the first write. Durability stays at its default, volatile, so samples
// written before a reader is matched would not be sent to it later.
bool wait_matched(dds_DataWriter *w) {
  dds_PublicationMatchedStatus m{};
  for (int i = 0; i < kWaitSteps; ++i) {
    dds_DataWriter_get_publication_matched_status(w, &m);
    if (m.current_count > 0) return true;
    usleep(1000);
  }
  return false;
}

// Writes kSamples samples, each filled anew, and prints each to `path`.
bool write_all(dds_DataWriter *w, dds_DynamicType *type, dds_DynamicType *inner, const std::string &path) {
  std::string printed;
  // One data object serves all samples and is refilled on each round.
  dds_DynamicData *d = dds_DynamicDataFactory_create_data(dds_DynamicDataFactory_get_instance(), type);
  bool ok = d != nullptr;
  for (int i = 0; ok && i < kSamples; ++i) {
    // Clearing first is what makes each sample depend on i alone. Without it, the opt value of
    // sample 4 would still be set in sample 5, and old sequence elements would remain when the
    // next sequence is shorter.
    ok = dds_DynamicData_clear_all_values(d) == 0 && fill(d, inner, i) &&
         dds_DynamicDataWriter_write(w, d, dds_HANDLE_NIL) == dds_RETCODE_OK;
    print_value(type, d, printed);
    printed += "\n";
  }
  if (d != nullptr) dds_DynamicDataFactory_delete_data(dds_DynamicDataFactory_get_instance(), d);
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(printed.c_str(), f);
  std::fclose(f);
  return ok;
}

// Writes kSamples samples of the type from IDL and prints each to `path`.
int write_from_idl(ChildSignal &done, const std::string &path) {
  dds_DynamicType *type = load_type();
  // fill creates sequence elements on their own and needs their type as a separate object, so
  // Inner is built from the same IDL a second time.
  dds_DynamicTypeBuilder *ib = dds_DynamicTypeBuilderFactory_create_type_w_document(
      dds_DynamicTypeBuilderFactory_get_instance(), kIdl, "M::Inner", nullptr);
  dds_DynamicType *inner = ib != nullptr ? dds_DynamicTypeBuilder_build(ib) : nullptr;
  if (type == nullptr || inner == nullptr) return 2;
  dds_DynamicTypeSupport *support = dds_DynamicTypeSupport_create_type_support(type);
  Side s;
  if (!open_side(s, support != nullptr ? &support->parent : nullptr)) return 3;
  dds_DataWriter *w = reliable_writer(s);
  if (w == nullptr || !wait_matched(w)) return 4;
  if (!write_all(w, type, inner, path)) return 5;
  // Stays alive until the reader reports that it has finished taking. Closing earlier would remove
  // the writer while samples may still need to be sent or repeated. Each failing step returns its
  // own number, which shows up as the exit code in run_pair.
  if (!done.heard('a')) return 8;
  close_side(s);
  dds_DynamicTypeSupport_delete_type_support(support);
  return 0;
}

// Takes kSamples samples and prints each to `path`. `delivered`: the type
// comes from discovery; otherwise the plain support of the IDL's metastring,
// whose native samples are seen through a view.
int read_samples(ChildSignal &done, const std::string &path, bool delivered) {
  dds_DomainParticipantFactory *factory = announcing_factory();
  dds_DomainParticipant *probe = nullptr;
  dds_DynamicTypeSupport *support = nullptr;
  dds_TypeSupport *plain = nullptr;
  dds_DynamicType *type = nullptr;
  Side s;
  if (delivered) {
    // A participant that only listens, until a remote endpoint of the type
    // name shows up with its description.
    probe = korvo::test::create_on_loopback(factory, 7);
    if (probe == nullptr) return 2;
    dds_DataSeq *found = nullptr;
    for (int i = 0; i < kWaitSteps && found == nullptr; ++i) {
      // Null means nothing has been delivered yet, so the lookup is repeated each millisecond
      // until discovery brings the description.
      found = dds_DomainParticipant_lookup_delivered_types(probe, kTypeName);
      if (found == nullptr) usleep(1000);
    }
    if (found == nullptr || dds_DataSeq_length(found) < 1) return 3;
    // One support is enough, so the first is kept and the others are deleted one by one. They must
    // go before the sequence that lists them, which is deleted last.
    support = static_cast<dds_DynamicTypeSupport *>(dds_DataSeq_get(found, 0));
    for (uint32_t i = 1; i < dds_DataSeq_length(found); ++i)
      dds_DynamicTypeSupport_delete_type_support(static_cast<dds_DynamicTypeSupport *>(dds_DataSeq_get(found, i)));
    dds_DataSeq_delete(found);
    // The type is fetched from the support, so the support is kept until all printing is done and
    // the participant is closed.
    type = dds_DynamicTypeSupport_get_dynamictype(support);
    // The listening participant becomes the reading one, so the type is registered where it was
    // discovered.
    s.participant = probe;
    s.factory = factory;
    if (dds_DynamicTypeSupport_register_type(support, probe, kTypeName) != 0) return 4;
    s.topic = dds_DomainParticipant_create_topic(probe, kTopic, kTypeName, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    if (s.topic == nullptr) return 4;
  } else {
    type = load_type();
    // The plain support is made from the type's metastring, so its samples have the native memory
    // layout. The dynamic type is still needed afterwards, to print them.
    plain = type != nullptr ? dds_TypeSupport_create(dds_DynamicType_get_metastring(type)) : nullptr;
    if (!open_side(s, plain)) return 4;
  }
  dds_DataReader *r = reliable_reader(s);
  if (r == nullptr) return 5;
  std::string printed;
  int taken = 0;
  // A round either takes up to 256 samples or sleeps 1 ms, so 1000 samples need at least four
  // successful takes. The loop ends as soon as all have been counted.
  for (int step = 0; step < kWaitSteps && taken < kSamples; ++step) {
    dds_DataSeq *values = dds_DataSeq_create(0);
    dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(0);
    const dds_ReturnCode_t rc =
        dds_DataReader_take(r, values, infos, 256, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE);
    if (rc == dds_RETCODE_OK) {
      for (uint32_t i = 0; i < dds_DataSeq_length(values); ++i) {
        auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
        // Entries without valid data only report a change of instance state. They hold no sample
        // to print and must not count towards kSamples.
        if (!info->valid_data) continue;
        void *sample = dds_DataSeq_get(values, i);
        if (delivered) {
          print_value(type, static_cast<dds_DynamicData *>(sample), printed);
        } else {
          // Pairs the type with a pointer to the native sample, so the same accessors and printer
          // work on it in place. The view must not be used after the loan is returned below.
          dds_DynamicData view{type, sample};
          print_value(type, &view, printed);
        }
        printed += "\n";
        ++taken;
      }
      // Gives the samples back to the reader once all of them are printed, and before the two
      // sequences are deleted.
      dds_DataReader_return_loan(r, values, infos);
    } else {
      usleep(1000);
    }
    dds_DataSeq_delete(values);
    dds_SampleInfoSeq_delete(infos);
  }
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return 6;
  std::fputs(printed.c_str(), f);
  std::fclose(f);
  // Releases the writer, which keeps its participant open until now. This is also sent when too
  // few samples arrived, so the writer can finish while the return value 7 reports the shortfall.
  done.tell('a');
  close_side(s);
  if (support != nullptr) dds_DynamicTypeSupport_delete_type_support(support);
  if (plain != nullptr) dds_TypeSupport_delete(plain);
  return taken == kSamples ? 0 : 7;
}

// Writes through the type discovery delivered (the side that knows only the
// name), for the plain reader of the IDL's type.
int write_delivered(ChildSignal &done, const std::string &path) {
  dds_DomainParticipantFactory *factory = announcing_factory();
  dds_DomainParticipant *p = korvo::test::create_on_loopback(factory, 7);
  if (p == nullptr) return 2;
  dds_DataSeq *found = nullptr;
  for (int i = 0; i < kWaitSteps && found == nullptr; ++i) {
    found = dds_DomainParticipant_lookup_delivered_types(p, kTypeName);
    if (found == nullptr) usleep(1000);
  }
  if (found == nullptr) return 3;
  // The same handover as in read_samples: keep the first support, delete the rest, then the
  // sequence.
  auto *support = static_cast<dds_DynamicTypeSupport *>(dds_DataSeq_get(found, 0));
  for (uint32_t i = 1; i < dds_DataSeq_length(found); ++i)
    dds_DynamicTypeSupport_delete_type_support(static_cast<dds_DynamicTypeSupport *>(dds_DataSeq_get(found, i)));
  dds_DataSeq_delete(found);
  dds_DynamicType *type = dds_DynamicTypeSupport_get_dynamictype(support);
  Side s;
  s.factory = factory;
  s.participant = p;
  if (dds_DynamicTypeSupport_register_type(support, p, kTypeName) != 0) return 4;
  s.topic = dds_DomainParticipant_create_topic(p, kTopic, kTypeName, &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
  dds_DataWriter *w = s.topic != nullptr ? reliable_writer(s) : nullptr;
  if (w == nullptr || !wait_matched(w)) return 5;
  // The element type of the sequence member, as the delivered type holds it.
  const dds_DynamicTypeMember *inners = type->members->by_name.at("inners");
  dds_DynamicType *inner = korvo::dyndata::test::resolved(inners->descriptor->type)->descriptor->element_type;
  if (!write_all(w, type, inner, path)) return 6;
  if (!done.heard('a')) return 9;
  close_side(s);
  dds_DynamicTypeSupport_delete_type_support(support);
  return 0;
}

// Resident memory of this process in bytes (0 when unknown).
size_t resident_bytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  unsigned long resident = 0;
  // The second field of statm is the resident size, counted in pages; 2560 pages of 4096 bytes
  // give 10,485,760 bytes. Both fields must be read for the result to count.
  const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Looks the remote type up 10,000 times, giving every support back; the
// resident memory after the first thousand must stay flat (and LeakSanitizer
// sees whatever a lookup failed to give back).
int look_up_repeatedly(ChildSignal &done, const std::string &path) {
  dds_DomainParticipantFactory *factory = announcing_factory();
  dds_DomainParticipant *p = korvo::test::create_on_loopback(factory, 7);
  if (p == nullptr) return 2;
  dds_DataSeq *found = nullptr;
  for (int i = 0; i < kWaitSteps && found == nullptr; ++i) {
    found = dds_DomainParticipant_lookup_delivered_types(p, kTypeName);
    if (found == nullptr) usleep(1000);
  }
  if (found == nullptr) return 3;
  size_t after_first_thousand = 0;
  for (int i = 0; i < 10000; ++i) {
    // The first round uses up the result of the waiting loop above, so that one is given back too.
    if (i > 0) found = dds_DomainParticipant_lookup_delivered_types(p, kTypeName);
    // The other process has a single writer of this type, so exactly one description is expected
    // each time.
    if (found == nullptr || dds_DataSeq_length(found) != 1) return 4;
    dds_DynamicTypeSupport_delete_type_support(static_cast<dds_DynamicTypeSupport *>(dds_DataSeq_get(found, 0)));
    dds_DataSeq_delete(found);
    // The baseline is taken after 1000 lookups, when caches and allocator pools have had time to
    // fill, so only growth over the remaining 9000 counts.
    if (i == 999) after_first_thousand = resident_bytes();
  }
  const size_t at_end = resident_bytes();
  FILE *f = std::fopen(path.c_str(), "w");
  if (f != nullptr) {
    // Both readings are saved before the verdict, so the test can show them when the exit code is
    // wrong.
    std::fprintf(f, "%zu %zu\n", after_first_thousand, at_end);
    std::fclose(f);
  }
  done.tell('a');
  dds_DomainParticipant_delete_contained_entities(p);
  dds_DomainParticipantFactory_delete_participant(factory, p);
  dds_DomainParticipantFactory_shutdown();
#if defined(__SANITIZE_ADDRESS__)
  // An address-sanitizer build keeps freed memory aside (resident) on
  // purpose; LeakSanitizer sees what a lookup failed to give back.
  return 0;
#else
  // A few pages of allocator slack, not a type per lookup.
  return at_end <= after_first_thousand + 4 * 1024 * 1024 ? 0 : 5;
#endif
}

// Announces the type with a writer until told to stop.
int announce_only(ChildSignal &done, const std::string &) {
  dds_DynamicType *type = load_type();
  dds_DynamicTypeSupport *support = type != nullptr ? dds_DynamicTypeSupport_create_type_support(type) : nullptr;
  Side s;
  if (!open_side(s, support != nullptr ? &support->parent : nullptr)) return 3;
  // No sample is ever written; the existence of the writer is enough for discovery to announce the
  // type.
  if (reliable_writer(s) == nullptr) return 4;
  if (!done.heard('a')) return 8;
  close_side(s);
  dds_DynamicTypeSupport_delete_type_support(support);
  return 0;
}

// Runs both functions in child processes and compares the two printouts as whole strings, so
// count, order and every field must agree.
void run_pair(const std::function<int(ChildSignal &, const std::string &)> &writer,
              const std::function<int(ChildSignal &, const std::string &)> &reader) {
  ChildSignal done;
  // Opened before the forks so that both children inherit the same signal.
  ASSERT_TRUE(done.open());
  char wdir[] = "/tmp/korvo-dynexchange-XXXXXX";
  ASSERT_NE(mkdtemp(wdir), nullptr);
  const std::string wpath = std::string(wdir) + "/written";
  const std::string rpath = std::string(wdir) + "/read";
  const pid_t w = fork_into([&] { return writer(done, wpath); });
  const pid_t r = fork_into([&] { return reader(done, rpath); });
  ASSERT_GT(w, 0);
  ASSERT_GT(r, 0);
  EXPECT_EQ(exit_code(r), 0);
  EXPECT_EQ(exit_code(w), 0);
  const std::string written = read_whole_file(wpath);
  const std::string read = read_whole_file(rpath);
  // Without this check, two empty printouts would compare equal and pass.
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(written, read);
  std::remove(wpath.c_str());
  std::remove(rpath.c_str());
  // rmdir removes only an empty directory, so both files are deleted first.
  rmdir(wdir);
}

TEST(DynamicExchange, DeliveredTypeReadsWhatTheIdlSideWrote) {
  // Here the writer owns the IDL, and the reader has nothing but the type name until discovery
  // delivers the rest.
  run_pair(write_from_idl, [](ChildSignal &done, const std::string &path) { return read_samples(done, path, true); });
}

TEST(DynamicExchange, PlainReaderReadsWhatTheDeliveredTypeWrote) {
  // The IDL is now on the reading side: its endpoint announces the type that the writer waits for,
  // and its samples are native ones printed through views.
  run_pair(write_delivered, [](ChildSignal &done, const std::string &path) { return read_samples(done, path, false); });
}

}  // namespace

namespace {

TEST(DynamicExchange, RepeatedLookupsLeaveMemoryFlat) {
  ChildSignal done;
  ASSERT_TRUE(done.open());
  char dir[] = "/tmp/korvo-dynlookup-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/rss";
  // Both children get the path, but only the lookup side writes to it.
  const pid_t w = fork_into([&] { return announce_only(done, path); });
  const pid_t r = fork_into([&] { return look_up_repeatedly(done, path); });
  ASSERT_GT(w, 0);
  ASSERT_GT(r, 0);
  EXPECT_EQ(exit_code(r), 0) << read_whole_file(path);
  EXPECT_EQ(exit_code(w), 0);
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
