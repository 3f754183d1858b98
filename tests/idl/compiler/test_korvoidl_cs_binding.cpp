// Generated C# against the .NET binding, compiled by mcs from the generated
// project's compile items and run under mono, meeting the generated C type
// support of the same IDL: byte for byte in XCDR1 and XCDR2, and across
// processes (C# publisher to C subscriber, generated C publisher to the
// generated C# subscriber).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "korvoidl_process.h"

namespace {

using korvo::test::cat;
using korvo::test::quoted;
using korvo::test::read_file;
using korvo::test::run_korvoidl;
using korvo::test::run_shell;
using korvo::test::TempDir;
using korvo::test::write_file;
namespace fs = std::filesystem;

// The fixture generates both the C# and the C types from this one IDL. The field values live in
// kValuesCs, kValuesC and kExpectedFields, so a changed member has to be followed through in those
// three strings as well.
const std::string kIdl = std::string(KORVO_CS_CORPUS) + "/interop.idl";

// The same values, set from C# and from C.
const char *const kValuesCs = R"(
using System;
using KorvoNetworks.Types;

static class Values {
  public static m.Msg Msg() {
    var s = new m.Msg();
    s.id = 42;
    s.inner = new m.Inner();
    s.inner.a = -7;
    s.inner.b = 2.5;
    s.text = "hello";
    s.wtext = "w\u00e9de";
    s.items = new Sequence<m.Item>();
    for (int i = 0; i < 2; ++i) {
      var it = new m.Item();
      it.k = (short)(10 + i);
      it.name = "item" + i;
      s.items.Add(it);
    }
    s.grid = new int[2, 3];
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) s.grid[i, j] = i * 10 + j;
    s.color = m.Color.BLUE;
    s.choice = new m.Choice();
    s.choice._d = 2;
    s.choice.s = "chosen";
    s.big = 0xFFFFFFFFFFFFFFF0UL;
    s.c = 'Z';
    s.flag = true;
    return s;
  }

  public static m.Flat Flat() {
    var f = new m.Flat();
    f.o = 0xAB;
    f.ll = -1234567890123L;
    f.f = 0.25f;
    f.deflt = new m.Choice();
    f.deflt._d = 9;
    f.deflt.i = new m.Inner();
    f.deflt.i.a = 3;
    f.deflt.i.b = -0.5;
    f.words = new Sequence<string>();
    f.words.Add("a");
    f.words.Add("");
    f.words.Add("longer word");
    f.colors = new Sequence<m.Color>();
    f.colors.Add(m.Color.GREEN);
    f.colors.Add(m.Color.RED);
    return f;
  }
}
)";

// Each field must hold the value kValuesCs gives it, since the encodings are compared byte for
// byte. The helper wide casts through unsigned char so that \xe9 becomes 0x00E9 and is not
// sign-extended where char is signed; calloc leaves the terminating zero in place. The literal is
// split as "w\xe9" "de" because a hex escape takes in every hex digit after it, and d and e are
// hex digits. The string also brings the includes that kBytesC relies on, so it has to come first
// when the two are joined.
const char *const kValuesC = R"(
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <korvodds/dds.h>
#include <m/MsgTypeSupport.h>
#include <m/FlatTypeSupport.h>
#include <m/ItemTypeSupport.h>

static uint16_t* wide(const char* s) {
  size_t n = strlen(s);
  uint16_t* w = calloc(n + 1, 2);
  for (size_t i = 0; i < n; i++) w[i] = (unsigned char)s[i];
  return w;
}

static m_Msg* msg(void) {
  m_Msg* s = m_MsgTypeSupport_alloc();
  s->id = 42;
  s->inner.a = -7;
  s->inner.b = 2.5;
  s->text = strdup("hello");
  s->wtext = wide("w\xe9" "de");
  s->items = m_ItemSeq_create(2);
  for (int i = 0; i < 2; i++) {
    m_Item* it = m_ItemTypeSupport_alloc();
    char b[16];
    it->k = (short)(10 + i);
    snprintf(b, sizeof b, "item%d", i);
    it->name = strdup(b);
    m_ItemSeq_add(s->items, it);
  }
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) s->grid[i][j] = i * 10 + j;
  s->color = BLUE;
  s->choice._d = 2;
  s->choice._u.s = strdup("chosen");
  s->big = 0xFFFFFFFFFFFFFFF0ULL;
  s->c = 'Z';
  s->flag = 1;
  return s;
}

static m_Flat* flat(void) {
  m_Flat* f = m_FlatTypeSupport_alloc();
  f->o = 0xAB;
  f->ll = -1234567890123LL;
  f->f = 0.25f;
  f->deflt._d = 9;
  f->deflt._u.i.a = 3;
  f->deflt._u.i.b = -0.5;
  f->words = dds_StringSeq_create(3);
  dds_StringSeq_add(f->words, strdup("a"));
  dds_StringSeq_add(f->words, strdup(""));
  dds_StringSeq_add(f->words, strdup("longer word"));
  f->colors = dds_LongSeq_create(2);
  dds_LongSeq_add(f->colors, GREEN);
  dds_LongSeq_add(f->colors, RED);
  return f;
}
)";

// Prints each sample's XCDR1 and XCDR2 payloads in hex, one a line.
const char *const kBytesC = R"(
static void show(dds_TypeSupport* ts, const void* sample) {
  for (int r = 0; r <= 2; r += 2) {
    uint64_t n = 0;
    unsigned char* b = dds_TypeSupport_serialize_w_repr_id(ts, sample, &n, (dds_DataRepresentationId_t)r);
    if (b == NULL) {
      printf("refused\n");
      continue;
    }
    for (uint64_t i = 0; i < n; i++) printf("%02X", b[i]);
    printf("\n");
    free(b);
  }
}

int main(void) {
  m_Msg* s = msg();
  m_Flat* f = flat();
  show(m_MsgTypeSupport_get_instance(), s);
  show(m_FlatTypeSupport_get_instance(), f);
  m_MsgTypeSupport_free(s);
  m_FlatTypeSupport_free(f);
  return 0;
}
)";

// Prints in the order of kBytesC: Msg, then Flat, each with representation 0 and then 2, so line n
// of one output pairs with line n of the other. BitConverter.ToString writes "0A-FF"; without the
// hyphens that is "0AFF", the form %02X gives in C. A payload that does not survive reading and
// writing again adds a line of text, and that extra line alone makes the comparison with the C
// output fail.
const char *const kBytesCs = R"(
using System;

static class Bytes {
  static void Show<T>(KorvoNetworks.Dds.Core.TypeSupport<T> ts, T sample) {
    foreach (short r in new short[] { 0, 2 }) {
      byte[] payload = ts.Serialize(sample, r);
      Console.WriteLine(BitConverter.ToString(payload).Replace("-", ""));
      // What the binding reads back encodes to the same bytes.
      byte[] again = ts.Serialize(ts.Deserialize(payload), r);
      if (BitConverter.ToString(again) != BitConverter.ToString(payload)) Console.WriteLine("round trip differs");
    }
  }

  static void Main() {
    Show(m.MsgTypeSupport.Instance, Values.Msg());
    Show(m.FlatTypeSupport.Instance, Values.Flat());
  }
}
)";

// A C# publisher of the C# values: writes every 100 ms until it is stopped.
const char *const kPublisherCs = R"(
using System;
using KorvoNetworks.Dds.Domain;
using KorvoNetworks.Dds.Publication;
using KorvoNetworks.Dds.Topics;

static class Publish {
  static int Main() {
    DomainParticipantFactory factory = DomainParticipantFactory.Instance;
    using (DomainParticipant participant = factory.CreateParticipant(0, factory.DefaultParticipantQos)) {
      m.MsgTypeSupport ts = m.MsgTypeSupport.Instance;
      ts.RegisterType(participant, ts.TypeName);
      Topic<m.Msg> topic = participant.CreateTopic<m.Msg>("m_Msg", ts.TypeName, participant.DefaultTopicQos);
      Publisher publisher = participant.CreatePublisher(participant.DefaultPublisherQos);
      DataWriterQos qos = publisher.CopyFromTopicQos(publisher.DefaultDataWriterQos, topic.Qos);
      DataWriter<m.Msg> writer = publisher.CreateDataWriter<m.Msg>(topic, qos);
      Console.WriteLine("writing");
      for (int i = 0; i < 1200; ++i) {
        writer.Write(Values.Msg());
        System.Threading.Thread.Sleep(100);
      }
    }
    return 1;
  }
}
)";

// A C subscriber that prints the first valid sample's fields.
const char *const kSubscriberC = R"(
int main(void) {
  dds_DomainParticipantFactory* factory = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipantQos pq;
  dds_DomainParticipantFactory_get_default_participant_qos(factory, &pq);
  dds_DomainParticipant* dp = dds_DomainParticipantFactory_create_participant(factory, 0, &pq, NULL, 0);
  dds_DomainParticipantQos_finalize(&pq);
  if (dp == NULL) return 2;
  const char* type_name = m_MsgTypeSupport_get_type_name();
  if (m_MsgTypeSupport_register_type(dp, type_name) != dds_RETCODE_OK) return 3;
  dds_TopicQos tq;
  dds_DomainParticipant_get_default_topic_qos(dp, &tq);
  dds_Topic* topic = dds_DomainParticipant_create_topic(dp, "m_Msg", type_name, &tq, NULL, 0);
  if (topic == NULL) return 4;
  dds_SubscriberQos sq;
  dds_DomainParticipant_get_default_subscriber_qos(dp, &sq);
  dds_Subscriber* sub = dds_DomainParticipant_create_subscriber(dp, &sq, NULL, 0);
  dds_SubscriberQos_finalize(&sq);
  dds_DataReaderQos rq;
  dds_Subscriber_get_default_datareader_qos(sub, &rq);
  dds_Subscriber_copy_from_topic_qos(sub, &rq, &tq);
  dds_DataReader* dr = dds_Subscriber_create_datareader(sub, (dds_TopicDescription*)topic, &rq, NULL, 0);
  dds_DataReaderQos_finalize(&rq);
  dds_TopicQos_finalize(&tq);
  if (dr == NULL) return 5;
  printf("reading\n");
  fflush(stdout);
  m_MsgSeq* samples = m_MsgSeq_create(8);
  dds_SampleInfoSeq* infos = dds_SampleInfoSeq_create(8);
  int found = 0;
  for (int round = 0; round < 1200 && !found; round++) {
    if (m_MsgDataReader_take(dr, samples, infos, 8, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                             dds_ANY_INSTANCE_STATE) != dds_RETCODE_OK) {
      dds_Duration_t delay = {0, 100 * 1000 * 1000};
      dds_Time_sleep(&delay);
      continue;
    }
    for (uint32_t i = 0; i < dds_SampleInfoSeq_length(infos) && !found; i++) {
      dds_SampleInfo* info = (dds_SampleInfo*)dds_SampleInfoSeq_get(infos, i);
      if (!info->valid_data) continue;
      m_Msg* s = m_MsgSeq_get(samples, i);
      printf("id=%d inner=%d,%g text=%s wtext=", s->id, s->inner.a, s->inner.b, s->text);
      for (const uint16_t* w = s->wtext; w != NULL && *w != 0; w++) printf("%x,", *w);
      printf(" items=");
      for (uint32_t k = 0; k < m_ItemSeq_length(s->items); k++) {
        m_Item* it = m_ItemSeq_get(s->items, k);
        printf("%d:%s,", it->k, it->name);
      }
      printf(" grid=");
      for (int r = 0; r < 2; r++)
        for (int c = 0; c < 3; c++) printf("%d,", s->grid[r][c]);
      printf(" color=%d choice=%d:%s big=%llu c=%c flag=%d\n", (int)s->color, s->choice._d,
             s->choice._d == 2 ? s->choice._u.s : "?", (unsigned long long)s->big, s->c, (int)s->flag);
      found = 1;
    }
    m_MsgDataReader_return_loan(dr, samples, infos);
  }
  m_MsgSeq_delete(samples);
  dds_SampleInfoSeq_delete(infos);
  dds_DomainParticipant_delete_contained_entities(dp);
  dds_DomainParticipantFactory_delete_participant(factory, dp);
  return found ? 0 : 6;
}
)";

// Turns a setting such as "address,undefined" into " -fsanitize=address,undefined", and an empty
// one into nothing. The leading space matters: callers join the result straight onto the include
// option before it.
std::string sanitize_flags() {
  std::string s = KORVO_TEST_SANITIZE;
  return s.empty() ? "" : " -fsanitize=" + s;
}

// The environment mono runs the binding in: the library's folder, the
// binding's folder and, when the library is built with sanitizers, their
// run-time loaded ahead of mono.
std::string mono_env() {
  // Both macros name files, while the two search variables take folders, hence the parent paths.
  // They are quoted because the finished string is read by a shell.
  const fs::path lib = KORVODDS_LIBRARY, dll = KORVO_PSM_CS;
  std::string env = cat("env LD_LIBRARY_PATH=", quoted(lib.parent_path().string()),
                        " MONO_PATH=", quoted(dll.parent_path().string()));
  std::string s = KORVO_TEST_SANITIZE;
  // Preloading is needed because mono itself is not linked with the address sanitizer, whose
  // run-time insists on being loaded first. Mono uses SIGSEGV to raise NullReferenceException, so
  // the sanitizer must leave that signal and the alternate signal stack to it. Leak detection is
  // off because it would also report memory the mono process still holds at exit. A setting
  // without "address", such as "undefined" alone, adds no preload. The $(gcc ...) parts are
  // expanded by the shell that runs the command.
  if (s.find("address") != std::string::npos)
    env +=
        " LD_PRELOAD=\"$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)\""
        " ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0";
  // No space follows "mono", so callers begin their part with one, as in " bytes.exe".
  return env + " mono";
}

// Googletest builds a new fixture object for each test, so each one starts with its own directory
// holding fresh C# output under cs/ and C output under c/. The helpers run their commands inside
// that directory, which is why the paths handed to them are relative. The helpers mcs and gcc use
// ASSERT, which only returns from the helper itself; calls to them are wrapped in
// ASSERT_NO_FATAL_FAILURE so that the test stops too instead of running a program that was not
// built.
class KorvoidlCsBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path stands for a binding that was not built. A fatal failure in SetUp keeps
    // googletest from entering the test body, so the tests fail here with this message rather than
    // later in a compiler error.
    ASSERT_STRNE(KORVO_PSM_CS, "") << "the .NET binding was not built: mcs (mono-mcs, in scripts/deps.sh) is missing";
    // Two options are needed: --examples writes the example programs, of which the subscriber is
    // compiled later, and the .NET framework choice writes the .csproj files that type_sources
    // reads.
    auto cs = run_korvoidl(dir(), {"cs", kIdl, "cs", "--examples", "--examples-compiler", ".net_framework_4.8.1"});
    ASSERT_EQ(cs.status, 0) << cs.out;
    // Here --examples supplies c/examples/m_Msg_publisher.c, the publisher that the cross-process
    // test starts.
    auto c = run_korvoidl(dir(), {"c", kIdl, "c", "--examples"});
    ASSERT_EQ(c.status, 0) << c.out;
  }

  const fs::path &dir() const { return dir_.path(); }

  // The C# files of the generated projects, each once, without their
  // example programs.
  std::string type_sources(std::initializer_list<const char *> projects) const {
    // Reads the project as text and not as XML: it relies on the generator writing each compile
    // item on one line in exactly this form. The first group captures the path.
    const std::regex item("<Compile Include=\"([^\"]+)\" />");
    std::vector<std::string> seen;
    std::string files;
    for (const char *project : projects) {
      // The text needs a name of its own, because the regex iterators below point into it and
      // would dangle over a temporary.
      const std::string text = read_file(dir() / "cs" / project);
      for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
        std::string path = (*it)[1].str();
        // Projects use Windows separators, so "m\S.cs" becomes "m/S.cs" for the shell. This has to
        // come before the next check, which would not recognise "examples\" as the examples
        // folder.
        for (char &ch : path)
          if (ch == '\\') ch = '/';
        // A type used by two projects is listed in both, as m.Choice is a member of both Msg and
        // Flat. Handing mcs the same file twice draws a warning, which -warnaserror makes an
        // error. The example programs are left out because each test compiles its own entry point,
        // and two Main methods would clash.
        if (path.rfind("examples/", 0) == 0 || std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        seen.push_back(path);
        // Project paths are relative to cs/, while mcs runs one level above it. The space in front
        // of each file lets the result follow the output name directly.
        files += " " + quoted("cs/" + path);
      }
    }
    return files;
  }

  // Expects sources to begin with a space, since they are joined straight onto the output name:
  // "bytes.exe" and " values.cs" give "-out:bytes.exe values.cs". With -warnaserror, a warning in
  // the generated C# fails the test just as an error does.
  void mcs(const std::string &sources, const std::string &out) {
    auto r = run_shell(dir(), cat("mcs -nologo -warnaserror -r:", quoted(KORVO_PSM_CS), " -out:", out, sources));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Compiles the given program together with the whole generated C type support under c/src.
  // Unlike mcs, it adds the space before sources itself.
  void gcc(const std::string &sources, const std::string &out) {
    const fs::path lib = KORVODDS_LIBRARY;
    auto r = run_shell(dir(), cat("gcc -std=c11 -Wall -Wextra -Werror -I", quoted(KORVO_INCLUDE_DIR), " -Ic/include",
                                  sanitize_flags(), " ", sources, " c/src/*.c ", quoted(lib.string()), " -Wl,-rpath,",
                                  quoted(lib.parent_path().string()), " -o ", out));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir dir_;
};

// The C output serves as the reference. Both programs build their samples independently from equal
// values, so a difference points at an encoder or at value strings that have drifted apart.
TEST_F(KorvoidlCsBinding, CSharpBytesEqualTheCTypeSupportsInBothVersions) {
  write_file(dir() / "values.cs", kValuesCs);
  write_file(dir() / "bytes.cs", kBytesCs);
  // Both projects are needed because values.cs builds a Msg and a Flat; either one alone would
  // leave types undefined.
  ASSERT_NO_FATAL_FAILURE(
      mcs(type_sources({"m_Msg_publisher.csproj", "m_Flat_publisher.csproj"}) + " values.cs bytes.cs", "bytes.exe"));
  write_file(dir() / "bytes.c", cat(kValuesC, kBytesC));
  ASSERT_NO_FATAL_FAILURE(gcc("bytes.c", "bytes_c"));
  auto c = run_shell(dir(), "./bytes_c");
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  auto cs = run_shell(dir(), mono_env() + " bytes.exe");
  ASSERT_EQ(cs.status, 0) << cs.out << cs.err;
  // Two samples in two representations make four lines. A refused encoding still prints a line and
  // so passes the count, which is why it is looked for separately.
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), 4) << c.out;
  EXPECT_EQ(c.out.find("refused"), std::string::npos) << c.out;
  EXPECT_EQ(cs.out, c.out);
}

// The types of the C corpus that C# spells (no bitmask, optional or
// external member, no base struct; the self-containing Node is left out:
// the C type support does not encode its nested elements): the C type
// support encodes a sample of
// each in XCDR1 and XCDR2, the binding reads it and encodes what it read,
// and the bytes are the same.
const char *const kCorpusC = R"(
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <korvodds/dds.h>
#include <Geo/PointTypeSupport.h>
#include <Geo/ByColorTypeSupport.h>
#include <Geo/ByLongTypeSupport.h>
#include <Geo/ByAliasTypeSupport.h>
#include <Geo/Deep/Er/LeafTypeSupport.h>
#include <Shapes/CircleTypeSupport.h>

static void show(const char* name, dds_TypeSupport* ts, const void* sample) {
  for (int r = 0; r <= 2; r += 2) {
    uint64_t n = 0;
    unsigned char* b = dds_TypeSupport_serialize_w_repr_id(ts, sample, &n, (dds_DataRepresentationId_t)r);
    printf("%s %d ", name, r);
    for (uint64_t i = 0; b != NULL && i < n; i++) printf("%02X", b[i]);
    printf("\n");
    free(b);
  }
}

int main(void) {
  Geo_Point* p = Geo_PointTypeSupport_alloc();
  p->x = -3;
  p->y = 77;
  show("Point", Geo_PointTypeSupport_get_instance(), p);

  Geo_Deep_Er_Leaf* leaf = Geo_Deep_Er_LeafTypeSupport_alloc();
  leaf->id = 9;
  leaf->tag = strdup("tag");
  show("Leaf", Geo_Deep_Er_LeafTypeSupport_get_instance(), leaf);

  Shapes_Circle* circle = Shapes_CircleTypeSupport_alloc();
  circle->radius = 1.75;
  show("Circle", Shapes_CircleTypeSupport_get_instance(), circle);

  Geo_ByColor* path = Geo_ByColorTypeSupport_alloc();
  path->_d = BLUE;
  path->_u.path = Geo_PointSeq_create(2);
  for (int i = 0; i < 2; i++) {
    Geo_Point* q = Geo_PointTypeSupport_alloc();
    q->x = i;
    q->y = -i;
    Geo_PointSeq_add(path->_u.path, q);
  }
  show("ByColor", Geo_ByColorTypeSupport_get_instance(), path);
  Geo_ByColor* text = Geo_ByColorTypeSupport_alloc();
  text->_d = 99;
  text->_u.s = strdup("by default");
  show("ByColor", Geo_ByColorTypeSupport_get_instance(), text);

  Geo_ByLong* with_leaf = Geo_ByLongTypeSupport_alloc();
  with_leaf->_d = 3;
  with_leaf->_u.leaf.id = 4;
  with_leaf->_u.leaf.tag = strdup("in union");
  show("ByLong", Geo_ByLongTypeSupport_get_instance(), with_leaf);
  Geo_ByLong* raw = Geo_ByLongTypeSupport_alloc();
  raw->_d = 7;
  for (int i = 0; i < 4; i++) raw->_u.raw[i] = (dds_Octet)(0xA0 + i);
  show("ByLong", Geo_ByLongTypeSupport_get_instance(), raw);

  Geo_ByAlias* named = Geo_ByAliasTypeSupport_alloc();
  named->_d = BLUE;
  named->_u.n = strdup("nm");
  show("ByAlias", Geo_ByAliasTypeSupport_get_instance(), named);

  Geo_PointTypeSupport_free(p);
  Geo_Deep_Er_LeafTypeSupport_free(leaf);
  Shapes_CircleTypeSupport_free(circle);
  Geo_ByColorTypeSupport_free(path);
  Geo_ByColorTypeSupport_free(text);
  Geo_ByLongTypeSupport_free(with_leaf);
  Geo_ByLongTypeSupport_free(raw);
  Geo_ByAliasTypeSupport_free(named);
  return 0;
}
)";

// Each input line holds a name, a representation number and the payload in hex, the form that show
// in kCorpusC prints. The name picks the type support, the number picks the representation to
// encode with, and both are echoed, so output equals input exactly when the bytes survive. A name
// without a case prints "unknown" in place of the bytes and fails the comparison. A type added to
// kCorpusC therefore needs a case here.
const char *const kCorpusCs = R"(
using System;

static class RoundTrip {
  static byte[] Bytes(string hex) {
    var b = new byte[hex.Length / 2];
    for (int i = 0; i < b.Length; ++i) b[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
    return b;
  }

  static string Again<T>(KorvoNetworks.Dds.Core.TypeSupport<T> ts, string hex, short r) {
    return BitConverter.ToString(ts.Serialize(ts.Deserialize(Bytes(hex)), r)).Replace("-", "");
  }

  static void Main() {
    string line;
    while ((line = Console.ReadLine()) != null) {
      string[] f = line.Split(' ');
      short r = short.Parse(f[1]);
      string again;
      switch (f[0]) {
        case "Point": again = Again(Geo.PointTypeSupport.Instance, f[2], r); break;
        case "Leaf": again = Again(Geo.Deep.Er.LeafTypeSupport.Instance, f[2], r); break;
        case "Circle": again = Again(Shapes.CircleTypeSupport.Instance, f[2], r); break;
        case "ByColor": again = Again(Geo.ByColorTypeSupport.Instance, f[2], r); break;
        case "ByLong": again = Again(Geo.ByLongTypeSupport.Instance, f[2], r); break;
        case "ByAlias": again = Again(Geo.ByAliasTypeSupport.Instance, f[2], r); break;
        default: again = "unknown"; break;
      }
      Console.WriteLine(f[0] + " " + f[1] + " " + again);
    }
  }
}
)";

// Here the C program's output is both the input of the C# program and the text its output must
// equal, so no values are repeated in C#. The code under test goes to corpus_cs and corpus_c,
// apart from what SetUp generated from the other IDL.
TEST_F(KorvoidlCsBinding, CorpusTypesReadAndWrittenAsTheCTypeSupportWritesThem) {
  const std::string corpus = std::string(KORVO_C_CORPUS) + "/types.idl";
  auto cs = run_korvoidl(dir(), {"cs", corpus, "corpus_cs"});
  ASSERT_EQ(cs.status, 0) << cs.out;
  auto c = run_korvoidl(dir(), {"c", corpus, "corpus_c"});
  ASSERT_EQ(c.status, 0) << c.out;
  const fs::path lib = KORVODDS_LIBRARY;
  write_file(dir() / "corpus.c", kCorpusC);
  // The gcc helper is not used because it is tied to c/include and c/src, the output for the other
  // IDL.
  auto built =
      run_shell(dir(), cat("gcc -std=c11 -Wall -Wextra -Werror -I", quoted(KORVO_INCLUDE_DIR), " -Icorpus_c/include",
                           sanitize_flags(), " corpus.c corpus_c/src/*.c ", quoted(lib.string()), " -Wl,-rpath,",
                           quoted(lib.parent_path().string()), " -o corpus_c_bytes"));
  ASSERT_EQ(built.status, 0) << built.err;
  write_file(dir() / "roundtrip.cs", kCorpusCs);
  // The files are listed by hand because this run of korvoidl asks for no project to read them
  // from. Besides the six types in the switch of kCorpusCs, the list holds Color, ColorAlias, Name
  // and NameAlias, which have no case of their own. The first entry starts with a space, as mcs
  // expects.
  std::string sources = " roundtrip.cs";
  for (const char *f :
       {"Point", "Deep/Er/Leaf", "ByColor", "ByLong", "ByAlias", "Color", "ColorAlias", "Name", "NameAlias"})
    sources += cat(" corpus_cs/Geo/", f, ".cs");
  sources += " corpus_cs/Shapes/Circle.cs";
  ASSERT_NO_FATAL_FAILURE(mcs(sources, "roundtrip.exe"));
  auto bytes = run_shell(dir(), "(./corpus_c_bytes > corpus.txt)");
  ASSERT_EQ(bytes.status, 0) << bytes.err;
  const std::string expected = read_file(dir() / "corpus.txt");
  // Eight samples, with ByColor and ByLong shown twice for different cases, in two representations
  // each make 16 lines. Without this count, a C program that printed nothing would match a C#
  // program that read nothing.
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 16) << expected;
  auto again = run_shell(dir(), mono_env() + " roundtrip.exe < corpus.txt");
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, expected);
}

// What kSubscriberC prints for the Msg of kValuesCs. The wide string appears as hex code units, so
// the second one, e9, is the accented letter. The grid follows i * 10 + j, which gives 0,1,2 and
// then 10,11,12. The big value 0xFFFFFFFFFFFFFFF0 is 2^64 - 16, or 18446744073709551600, and would
// print differently if it were cut short or read as signed. The trailing commas come from the
// printing loops.
const char *const kExpectedFields =
    "id=42 inner=-7,2.5 text=hello wtext=77,e9,64,65, items=10:item0,11:item1, grid=0,1,2,10,11,12, color=2 "
    "choice=2:chosen big=18446744073709551600 c=Z flag=1\n";

// Both directions run in the test's own network namespace; each side keeps
// trying (the C# publisher writes every 100 ms, the generated C publisher is
// started again) until the other has its sample, within a generous bound.
TEST_F(KorvoidlCsBinding, SamplesCrossBetweenCSharpAndCProcesses) {
  write_file(dir() / "values.cs", kValuesCs);
  write_file(dir() / "publish.cs", kPublisherCs);
  // Only Msg is published, but values.cs also defines Flat, so the Flat project's types must be
  // compiled in as well.
  ASSERT_NO_FATAL_FAILURE(mcs(
      type_sources({"m_Msg_publisher.csproj", "m_Flat_publisher.csproj"}) + " values.cs publish.cs", "publish.exe"));
  // The includes are written out here instead of being taken from kValuesC: its static functions
  // would go unused in this program, and -Wall with -Werror rejects that.
  write_file(dir() / "subscribe.c",
             cat("#define _GNU_SOURCE\n#include <stdio.h>\n#include <korvodds/dds.h>\n#include <m/MsgTypeSupport.h>\n"
                 "#include <m/ItemTypeSupport.h>\n",
                 kSubscriberC));
  ASSERT_NO_FATAL_FAILURE(gcc("subscribe.c", "subscribe_c"));
  // The publisher runs in the background with its own log, so to_c.out holds the subscriber's text
  // alone. The subscriber's status is saved before kill and wait, which would overwrite it, and
  // becomes the status of the whole command. The subscriber gives up by itself after 1200 rounds
  // of 100 ms, about 120 seconds, so the limit of 150 normally matters only if it hangs.
  auto to_c = run_shell(dir(), cat("(", mono_env(), " publish.exe > pub.log 2>&1 & pub=$!; timeout 150 ./subscribe_c; ",
                                   "rc=$?; kill $pub; wait $pub; exit $rc)"));
  // The status tells how far the subscriber came: 2 to 5 for a participant, type registration,
  // topic or reader that failed, 6 when no valid sample arrived, and 124 when timeout stopped it.
  EXPECT_EQ(to_c.status, 0) << to_c.out << to_c.err << read_file(dir() / "pub.log");
  EXPECT_EQ(to_c.out, cat("reading\n", kExpectedFields)) << read_file(dir() / "pub.log");

  // The generated examples: the C publisher writes one default sample, the
  // C# subscriber prints what it took.
  ASSERT_NO_FATAL_FAILURE(
      mcs(type_sources({"m_Msg_subscriber.csproj"}) + " cs/examples/m_Msg_subscriber.cs", "sub.exe"));
  ASSERT_NO_FATAL_FAILURE(gcc("c/examples/m_Msg_publisher.c", "publisher_c"));
  // The subscriber waits in the background while the publisher is started up to 40 times, stopping
  // once the log mentions a received sample. The -s of grep hides the error for a log that does
  // not exist yet. The publisher's own status is ignored; the final wait returns the subscriber's,
  // or 124 if its 150 seconds ran out.
  auto to_cs = run_shell(dir(), cat("(timeout 150 ", mono_env(), " sub.exe > sub.log 2>&1 & sub=$!; ",
                                    "for i in $(seq 1 40); do ./publisher_c > /dev/null 2>&1; ",
                                    "grep -qs Received sub.log && break; done; wait $sub)"));
  EXPECT_EQ(to_cs.status, 0) << to_cs.out << to_cs.err;
  const std::string sub = read_file(dir() / "sub.log");
  // The loop above stops at the word "Received" alone, so this is where the sample is required to
  // be valid. C# prints a boolean as "True" with a capital.
  EXPECT_NE(sub.find("Received!\nvalid: True"), std::string::npos) << sub;
  // An exception that the example catches and prints could still end with status 0, so the log is
  // searched for one as well.
  EXPECT_EQ(sub.find("Exception"), std::string::npos) << sub;
}

}  // namespace
