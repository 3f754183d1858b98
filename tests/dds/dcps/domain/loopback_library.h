// The library of a domain test program started on the loopback interface
// with a quiet log, and what that log printed while a call ran.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <korvodds/factory.h>

#include "dds/core/config/config_test_support.h"

namespace korvo::test {

// A test program registers it once (AddGlobalTestEnvironment); it shuts the
// library down at the end.
class LoopbackLibrary : public ::testing::Environment {
 public:
  void SetUp() override {
    // The quiet base picks the interface automatically; name the loopback.
    std::string text = kQuietBase;
    text.replace(text.find("interface: auto"), std::strlen("interface: auto"), "interface: 127.0.0.1");
    config_ = std::make_unique<EnvGuard>("KORVODDS_CONFIG", dir_.write("korvodds.yaml", text).c_str());
    ASSERT_NE(dds_DomainParticipantFactory_get_instance(), nullptr);
  }
  void TearDown() override { dds_DomainParticipantFactory_shutdown(); }

 private:
  TempDir dir_;
  std::unique_ptr<EnvGuard> config_;
};

// What the library logger (standard output, warnings and above) printed
// while fn ran. The logger itself stays in place: engine threads read it.
template <typename Fn>
std::string library_log(Fn &&fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace korvo::test
