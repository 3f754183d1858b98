// Request-reply over DDS as a user builds it: korvoidl cpp --rpc for a
// service, the generated CMakeLists.txt configured and built with cmake and
// g++ against an installed tree (library, binding and dds-rpc), and the
// generated example service and client run as two processes (in this test's
// own network namespace) until the client's ten rounds of calls are done.
// A client and a service of our own over the same generated classes check
// what the calls give: results, inout and out parameters, a service that
// throws, asynchronous calls and replies taken out of order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvoidl_process.h"

namespace {

using namespace korvo::test;
namespace fs = std::filesystem;

// The interface covers a result beside an inout parameter, an out string, an operation with
// nothing to carry, an attribute, and structures and sequences in both directions. kCheckProgram
// is written against the classes generated from it (demo/Calc.hpp, demo_Calc_CallTypeSupport and
// so on), and the test below looks for "calling add" and "calling move" in the example's log, so a
// renamed module, interface or operation has to be followed there.
const char *const kCalcIdl = R"(
module demo {
  enum Mode { FAST, @value(7) EXACT };
  struct Base { long id; };
  struct Point : Base { double x; double y; string label; Mode mode; @optional long extra; };
  typedef sequence<long> Longs;
  typedef sequence<Point> Points;
  typedef sequence<string> Tags;
  @DDSService
  interface Calc {
    long add(in long a, inout long b);
    void rename(in string old_name, out string new_name);
    void ping();
    readonly attribute long speed;
    Point move(in Point p, in Mode m, in Longs steps);
    Points spread(in Points ps, inout Tags tags);
  };
};
)";

// Both roles in one program: `calc_check service` serves until its standard
// input gives a character (or ends); `calc_check client` calls and checks.
const char *const kCheckProgram = R"(
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <demo/Calc.hpp>
#include <demo/Calc_CallTypeSupport.hpp>
#include <demo/Calc_ReturnTypeSupport.hpp>
#include <rpc/korvo/rpc/ServiceEndpoint.hpp>

static int failures = 0;
#define CHECK(x) do { if (!(x)) { std::cerr << "FAILED: " #x " (line " << __LINE__ << ")\n"; failures++; } } while (0)

class Impl : public demo::Calc {
 public:
  dds_Long add(const dds_Long &a, dds_Long &b) override {
    dds_Long sum = a + b;
    b = b * 10;
    return sum;
  }
  void rename(const dds_String &old_name, dds_String &new_name) override {
    const std::string renamed = std::string("renamed ") + old_name;
    dds_free(new_name);
    new_name = dds_strdup(renamed.c_str());
  }
  void ping() override { throw std::logic_error("ping refused"); }
  dds_Long get_attribute_speed() override { return 42; }
  ::demo::Point move(const ::demo::Point &p, const demo_Mode &m, const std::vector<dds_Long> &steps) override {
    ::demo::Point r(p);
    for (dds_Long s : steps) r.x() += s;
    r.mode(m);
    r.id() = p.id() + 1;
    r.label(dds_strdup((std::string(p.label()) + "!").c_str()));
    return r;
  }
  std::vector<::demo::Point> spread(const std::vector<::demo::Point> &ps, std::vector<dds_String> &tags) override {
    std::vector<::demo::Point> r(ps.rbegin(), ps.rend());
    for (::demo::Point &p : r) p.x() *= 2;
    tags.push_back(dds_strdup("spread"));
    return r;
  }
};

template <typename P>
P &types(P &p) {
  return p.request_type_name(demo_Calc_CallTypeSupport_get_type_name())
      .reply_type_name(demo_Calc_ReturnTypeSupport_get_type_name());
}

static void serve(dds_DomainParticipant *dp) {
  Impl impl;
  korvo::rpc::params::ServerParams server_params(4);
  korvo::rpc::Server server(server_params);
  korvo::rpc::params::ServiceParams params(dp, "Calc");
  types(params)
      .sender_typesupport(demo_Calc_ReturnTypeSupport_get_instance())
      .receiver_typesupport(demo_Calc_CallTypeSupport_get_instance());
  demo::CalcService service(&impl, &server, params);
  std::thread runner(&korvo::rpc::Server::run, &server);
  std::cout << "serving" << std::endl;
  std::cin.get();
  server.close();
  runner.join();
}

static void call(dds_DomainParticipant *dp) {
  korvo::rpc::params::ClientParams params(dp, "Calc");
  types(params)
      .sender_typesupport(demo_Calc_CallTypeSupport_get_instance())
      .receiver_typesupport(demo_Calc_ReturnTypeSupport_get_instance());
  demo::CalcClient client(params);
  client.wait_for_service();

  // The result is the service's; the inout value comes back changed.
  dds_Long b = 3;
  CHECK(client.add(2, b) == 5);
  CHECK(b == 30);

  // An out text replaces the caller's (which the call releases).
  dds_String name = dds_strdup("stale");
  const dds_String old_name = const_cast<dds_String>("x");
  client.rename(old_name, name);
  CHECK(name != nullptr && std::strcmp(name, "renamed x") == 0);
  dds_free(name);

  // Whatever the implementation throws reaches the client as one error.
  std::string what;
  try {
    client.ping();
  } catch (const std::runtime_error &e) {
    what = e.what();
  }
  CHECK(what == "unknown remote exception");

  CHECK(client.get_attribute_speed() == 42);

  // A structure with a base, an enum and a sequence, there and back.
  ::demo::Point p;
  p.id() = 4;
  p.x() = 1.5;
  p.label(dds_strdup("here"));
  ::demo::Point r = client.move(p, demo::EXACT, std::vector<dds_Long>{1, 2, 3});
  const bool moved = r.id() == 5 && r.x() == 7.5 && r.mode() == demo::EXACT && std::strcmp(r.label(), "here!") == 0;
  if (!moved) std::cerr << "moved: " << r << std::endl;
  CHECK(moved);

  // Sequences of structures and of texts, there and back.
  std::vector<::demo::Point> ps(2);
  ps[0].x() = 1;
  ps[1].x() = 2;
  ps[1].label(dds_strdup("second"));
  std::vector<dds_String> tags{dds_strdup("first")};
  std::vector<::demo::Point> spread = client.spread(ps, tags);
  CHECK(spread.size() == 2 && spread[0].x() == 4 && spread[1].x() == 2 && std::strcmp(spread[0].label(), "second") == 0);
  CHECK(tags.size() == 2 && std::strcmp(tags[0], "first") == 0 && std::strcmp(tags[1], "spread") == 0);
  for (dds_String t : tags) dds_free(t);

  // Asynchronous calls: sent at once, each future yields its own reply even
  // when asked for in the other order.
  dds_Long b1 = 1, b2 = 2;
  auto first = client.add_async(10, b1);
  auto second = client.add_async(20, b2);
  auto second_out = second.get();
  auto first_out = first.get();
  CHECK(first_out.return_() == 11 && first_out.b() == 10);
  CHECK(second_out.return_() == 22 && second_out.b() == 20);
  CHECK(client.get_attribute_speed_async().get() == 42);
  std::string async_what;
  try {
    client.ping_async().get();
  } catch (const std::runtime_error &e) {
    async_what = e.what();
  }
  CHECK(async_what == "unknown remote exception");
}

int main(int argc, char **argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipantQos qos;
  if (factory == nullptr || dds_DomainParticipantFactory_get_default_participant_qos(factory, &qos) != dds_RETCODE_OK)
    return 2;
  dds_DomainParticipant *dp = dds_DomainParticipantFactory_create_participant(factory, 0, &qos, nullptr, 0);
  dds_DomainParticipantQos_finalize(&qos);
  if (dp == nullptr) return 3;
  if (role == "service")
    serve(dp);
  else
    call(dp);
  dds_DomainParticipantFactory_delete_participant(factory, dp);
  if (failures == 0 && role != "service") std::cout << "checks ok" << std::endl;
  return failures == 0 ? 0 : 1;
}
)";

// Flags that build the programs with the sanitizer of the test build: "address" gives "
// -fsanitize=address -fno-sanitize-recover=all", and no sanitizer gives nothing. The leading blank
// lets callers append the result directly. Without recovery a finding ends the program with a
// failing status, which the tests see in the exit codes.
std::string sanitize_flags() {
  const std::string sanitize = KORVO_TEST_SANITIZE;
  return sanitize.empty() ? "" : " -fsanitize=" + sanitize + " -fno-sanitize-recover=all";
}

// Starts `service` with its standard input on a pipe, runs `client` to its
// end, then closes the service with one character; prints both exit codes.
std::string client_and_service(const std::string &service, const std::string &client, const std::string &tag) {
  // Pipe and logs are named after the tag, so the two pairs run in the same directory keep their
  // files apart.
  const std::string fifo = tag + ".ctl";
  // Opening a fifo blocks until the other end is opened too, so the service starts in the
  // background and "exec 3>" then meets it. Descriptor 3 stays open while the client runs; if it
  // closed earlier, the service would read end of input and stop. The client's status is saved in
  // c before echo overwrites $?, and the last $? is the service's, from wait. The service gets the
  // longer timeout, so it outlasts a client that hangs; a timeout shows as 124.
  return cat("rm -f ", fifo, "; mkfifo ", fifo, "; ", "timeout 180 ", service, " <", fifo, " >", tag,
             "_service.log 2>&1 & s=$!; exec 3>", fifo, "; timeout 120 ", client, " >", tag,
             "_client.log 2>&1; c=$?; echo q >&3; exec 3>&-; wait $s; echo \"$c $?\"");
}

// Each stage needs the one before it: install, generate, configure, build, then link the check
// program with objects of that build. Those stages use ASSERT and stop at the first failure. The
// two runs use EXPECT, so the check program still runs when the examples fail.
TEST(RpcService, ExamplesAndChecksAcrossProcesses) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  install_into(dir.path(), prefix);
  // Stops early when the tree was installed without the rpc headers, instead of leaving it to a
  // compile error much later.
  ASSERT_TRUE(fs::exists(prefix / "include/rpc/korvo/rpc/ClientEndpoint.hpp"));
  write_file(dir.path() / "calc.idl", kCalcIdl);
  auto r = run_korvoidl(dir.path(), {"cpp", "calc.idl", "out", "--rpc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path out = dir.path() / "out";

  // The generated CMakeLists.txt as it stands, pointed at the installed tree.
  const std::string lib = (prefix / "lib").string(), inc = (prefix / "include").string();
  // Goes to the compiler and the linker alike, in the cmake build and in the g++ call, since a
  // sanitizer also needs its runtime linked in.
  const std::string flags = sanitize_flags();
  // The values hold blanks, so each is quoted to reach cmake as one argument. With -Werror a
  // warning in generated code fails the build. The rpath lets the programs find the libraries of
  // the temporary tree when they run, without an environment variable.
  auto configured = run_shell(
      out, cat("cmake -S . -B build -DCMAKE_CXX_FLAGS=", quoted(cat("-I", inc, " -Wall -Wextra -Werror", flags)),
               " -DCMAKE_EXE_LINKER_FLAGS=", quoted(cat("-L", lib, " -Wl,-rpath,", lib, flags))));
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  auto built = run_shell(out, "cmake --build build -j 2");
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // Checks the names of the programs as well, since the runs below start them by these paths.
  ASSERT_TRUE(fs::exists(out / "build/examples_client"));
  ASSERT_TRUE(fs::exists(out / "build/examples_service"));

  // Our own client and service over the generated classes the build made.
  write_file(out / "calc_check.cpp", kCheckProgram);
  // Takes the object files of the generated types from the cmake build by the name of their
  // directory, so the build must be finished first, and a renamed target would leave the list
  // empty and fail the link. The libraries come after the objects, as the linker resolves names
  // from left to right.
  auto checked = run_shell(
      out, cat("g++ -std=c++17 -g -Wall -Wextra -Werror", flags, " -I", quoted(inc), " -Iinclude -o calc_check ",
               "calc_check.cpp $(find build -path '*rpc_types_Calc*' -name '*.o') -L", quoted(lib), " -Wl,-rpath,",
               quoted(lib), " -ldds-rpc -lkorvodds"));
  ASSERT_EQ(checked.status, 0) << checked.out << checked.err;

  // The library's own allocations of a process that ends without shutting
  // it down are not the programs' to free.
  const std::string env = "env ASAN_OPTIONS=detect_leaks=0 ";
  // The variable is set through the env program because the command follows timeout, which runs
  // its argument directly and would take a bare assignment for the program's name.
  auto examples =
      run_shell(out, client_and_service(env + "build/examples_service", env + "build/examples_client", "examples"));
  const std::string client_log = read_file(out / "examples_client.log");
  const std::string service_log = read_file(out / "examples_service.log");
  // The client's status comes first and the service's second. Both logs go into the failure
  // message, because the temporary directory does not outlive the test.
  EXPECT_EQ(examples.out, "0 0\n") << "client:\n" << client_log << "service:\n" << service_log << examples.err;
  // Ten rounds, each calling every operation once.
  EXPECT_EQ(count_of(service_log, "calling add"), 10u) << service_log;
  // An exact count, so a call that was lost or delivered twice fails even if both programs end
  // with 0.
  EXPECT_EQ(count_of(service_log, "calling move"), 10u) << service_log;
  EXPECT_NE(service_log.find("CalcService running..."), std::string::npos) << service_log;

  // The shell waited for the example service before the first command returned, so that service is
  // gone when this one starts and can't answer in its place.
  auto own = run_shell(out, client_and_service(env + "./calc_check service", env + "./calc_check client", "own"));
  const std::string own_client = read_file(out / "own_client.log");
  // A failed CHECK makes the client answer 1 and writes its expression and line to the client log
  // printed here. The ping that throws in the service must not end it: its own status has to be 0
  // too.
  EXPECT_EQ(own.out, "0 0\n") << "client:\n" << own_client << "service:\n" << read_file(out / "own_service.log");
  // The client prints this only after all its calls and with no failure counted, so it proves more
  // than the exit status: the checks were really reached.
  EXPECT_NE(own_client.find("checks ok"), std::string::npos) << own_client;
}

}  // namespace
