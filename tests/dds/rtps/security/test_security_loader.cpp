// The security plug-in loader against the tests' own plug-in library and
// crypto-transform modules, opened from disk: the table it fills, the
// initialization it runs, the modules it registers and the encryption method
// it selects, and what unloading gives back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "dds/secure_test_plugin.h"
#include "rtps_secure.h"
#include "security_plugin.h"
#include "security_test_support.h"
#include "test_crypto_module.h"

// Every opening and closing of a library by this program, counted per
// handle: the loader's dlopen and dlclose resolve to these.
namespace {
std::map<void *, int> g_opened;
std::map<void *, int> g_closed;
}  // namespace

extern "C" void *dlopen(const char *file, int mode) {
  static auto real = reinterpret_cast<void *(*)(const char *, int)>(dlsym(RTLD_NEXT, "dlopen"));
  void *handle = real(file, mode);
  if (handle != nullptr) ++g_opened[handle];
  return handle;
}

extern "C" int dlclose(void *handle) {
  static auto real = reinterpret_cast<int (*)(void *)>(dlsym(RTLD_NEXT, "dlclose"));
  ++g_closed[handle];
  return real(handle);
}

namespace korvo::test {
namespace {

struct Module {
  const char *name;
  const char *path;
};

class SecurityLoader : public ::testing::Test {
 protected:
  void TearDown() override {
    dds_SecurityPlugin_shutdown();
    EXPECT_EQ(security_plugin(), nullptr);
    EXPECT_FALSE(SecurityPlugin_loaded());
  }

  // A /SECURITY section that enables the plug-in with these modules.
  std::unique_ptr<ConfigSecurity> section(std::vector<Module> modules, const char *method = nullptr) {
    auto config = std::make_unique<ConfigSecurity>();
    config->enable = 1;
    config->encrypt_method = method;
    for (const Module &m : modules) config->algorithms[config->algorithm_count++] = {m.name, m.path};
    return config;
  }

  // Load with `config` after resetting the library's state (the library
  // stays mapped between loads, so its state would carry over).
  static TestPluginState *load(const ConfigSecurity &config, bool *ok) {
    void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NODELETE);
    if (library == nullptr) return nullptr;
    TestPluginState *state = loaded_plugin();
    *state = TestPluginState{};
    dlclose(library);
    *ok = SecurityPlugin_load(config);
    return state;
  }

  static std::string transform_name(const TestPluginState *state, size_t index) {
    if (index >= state->registered.size() || state->registered[index] == nullptr) return "";
    return static_cast<const TestCryptoTransform *>(state->registered[index])->name;
  }
};

TEST_F(SecurityLoader, DisabledSecurityLoadsNothing) {
  ConfigSecurity off{};
  EXPECT_TRUE(SecurityPlugin_load(off));
  EXPECT_FALSE(SecurityPlugin_loaded());
  EXPECT_EQ(security_plugin(), nullptr);
  EXPECT_FALSE(mapped("libquillet"));
}

// Every slot holds the library's function of that name; the library was
// initialized once through initialize_v2 with the logging section and the
// core services, never through initialize; unloading finalizes it.
TEST_F(SecurityLoader, ResolvesEverySlotAndInitializesOnce) {
  auto config = section({});
  config->logging.level = GLOG_LEVEL_WARN;
  bool ok = false;
  TestPluginState *state = load(*config, &ok);
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(mapped(KORVO_TEST_PLUGIN_DIR "/libquillet.so"));
  SECURITY_PLUGIN_API *table = security_plugin();
  ASSERT_NE(table, nullptr);
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  for (const SecurityPluginSlot &slot : SECURITY_PLUGIN_SLOT_TABLE) {
    SCOPED_TRACE(slot.name);
    void *held = slot_function(table, slot);
    EXPECT_NE(held, nullptr);
    EXPECT_EQ(held, dlsym(library, (std::string("dds_sec_PluginManager_") + slot.name).c_str()));
  }
  dlclose(library);
  EXPECT_EQ(state->initialize_v2_calls, 1);
  EXPECT_EQ(state->initialize_calls, 0);
  EXPECT_EQ(state->logging, &config->logging);
  EXPECT_EQ(state->core, security_core_services());
  EXPECT_TRUE(state->enabled.empty());  // no method configured

  dds_SecurityPlugin_shutdown();
  EXPECT_EQ(state->finalize_calls, 1);
  EXPECT_EQ(security_plugin(), nullptr);
  dds_SecurityPlugin_shutdown();  // nothing more
  EXPECT_EQ(state->finalize_calls, 1);
}

// A plug-in whose initialization fails is not loaded (it would admit
// participants it cannot secure), and what was never initialized is never
// finalized.
TEST_F(SecurityLoader, FailedInitializationFailsTheLoad) {
  auto config = section({});
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NODELETE);
  ASSERT_NE(library, nullptr);
  TestPluginState *state = loaded_plugin();
  *state = TestPluginState{};
  state->initialize_answer = 0;
  dlclose(library);
  EXPECT_FALSE(SecurityPlugin_load(*config));
  EXPECT_EQ(state->initialize_v2_calls, 1);
  EXPECT_FALSE(SecurityPlugin_loaded());
  EXPECT_EQ(security_plugin(), nullptr);
  EXPECT_EQ(state->finalize_calls, 0);
  EXPECT_TRUE(state->registered.empty()) << "no module is registered with a plug-in that failed";
  dds_SecurityPlugin_shutdown();
  EXPECT_EQ(state->finalize_calls, 0);
  // The next load, with a plug-in that initializes, succeeds as usual.
  state->initialize_answer = 1;
  bool ok = false;
  state = load(*config, &ok);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(ok);
  dds_SecurityPlugin_shutdown();
  EXPECT_EQ(state->finalize_calls, 1);
}

// Module indexes are dense: skipped modules take none. Each case lists the
// configured modules, the encryption method, the names registered at
// indexes 0.., and the index enabled (-1: none asked).
TEST_F(SecurityLoader, ModulesAndEncryptionMethod) {
  const char *good = KORVO_TEST_CRYPTO_MODULE;
  const struct Case {
    const char *what;
    std::vector<Module> modules;
    const char *method;
    std::vector<std::string> registered;
    int enabled;
    size_t libraries;
  } cases[] = {
      {"duplicate name: the second is skipped; the method selects the first",
       {{"alpha", good}, {"alpha", good}},
       "alpha",
       {"alpha"},
       0,
       1},
      {"second of three cannot be opened",
       {{"a", good}, {"b", "/nonexistent/libnothing.so"}, {"c", good}},
       "c",
       {"a", "c"},
       1,
       1},
      {"module without a factory, and a factory that refuses",
       {{"x", KORVO_TEST_CRYPTO_MODULE_NO_FACTORY}, {"refused", good}, {"y", good}},
       nullptr,
       {"y"},
       -1,
       1},
      {"STANDARD never asks the plug-in", {{"a", good}}, "STANDARD", {"a"}, -1, 1},
      {"a method that names no loaded module", {{"a", good}}, "zeta", {"a"}, -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = false;
    TestPluginState *state = load(*section(c.modules, c.method), &ok);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(ok);
    ASSERT_EQ(state->registered.size(), c.registered.size());
    for (size_t i = 0; i < c.registered.size(); ++i) {
      EXPECT_EQ(transform_name(state, i), c.registered[i]);
      // The transform was made ready once, right after it was offered.
      EXPECT_EQ(static_cast<const TestCryptoTransform *>(state->registered[i])->ready, 1);
    }
    if (c.enabled < 0) {
      EXPECT_TRUE(state->enabled.empty());
    } else {
      EXPECT_EQ(state->enabled, std::vector<int32_t>{c.enabled});
    }
    EXPECT_EQ(SecurityPlugin_module_count(), c.libraries);
    dds_SecurityPlugin_shutdown();
    EXPECT_EQ(SecurityPlugin_module_count(), 0u);
  }
}

// A registration the plug-in refuses skips the module without an index.
TEST_F(SecurityLoader, RefusedRegistrationTakesNoIndex) {
  void *library = dlopen(SECURITY_PLUGIN_LIBRARY, RTLD_LAZY | RTLD_NODELETE);
  ASSERT_NE(library, nullptr);
  TestPluginState *state = loaded_plugin();
  *state = TestPluginState{};
  state->refuse_register_index = 0;  // the first offer is refused, the next gets index 0 again
  dlclose(library);
  auto config = section({{"a", KORVO_TEST_CRYPTO_MODULE}, {"b", KORVO_TEST_CRYPTO_MODULE}}, "b");
  ASSERT_TRUE(SecurityPlugin_load(*config));
  // "a" was refused at index 0, so "b" was offered index 0 too and refused:
  // nothing is registered and the method falls back to STANDARD.
  EXPECT_TRUE(state->registered.empty());
  EXPECT_TRUE(state->enabled.empty());
  EXPECT_EQ(SecurityPlugin_module_count(), 0u);
}

// One module file under two names: both register (indexes 0 and 1), the
// library is held once and closed once by unloading; every opening of the
// file is closed again.
TEST_F(SecurityLoader, OneFileUnderTwoNamesIsClosedOnce) {
  void *module = dlopen(KORVO_TEST_CRYPTO_MODULE, RTLD_LAZY | RTLD_NOLOAD);
  if (module != nullptr) dlclose(module);
  g_opened.clear();
  g_closed.clear();
  bool ok = false;
  TestPluginState *state =
      load(*section({{"one", KORVO_TEST_CRYPTO_MODULE}, {"two", KORVO_TEST_CRYPTO_MODULE}}, "two"), &ok);
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(transform_name(state, 0), "one");
  EXPECT_EQ(transform_name(state, 1), "two");
  EXPECT_EQ(state->enabled, std::vector<int32_t>{1});
  EXPECT_EQ(SecurityPlugin_module_count(), 1u);
  module = dlopen(KORVO_TEST_CRYPTO_MODULE, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  dlclose(module);
  const int opened = g_opened[module] - 1, closed_while_loading = g_closed[module] - 1;  // less our own look-up
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(closed_while_loading, 1);  // the second name's extra opening
  dds_SecurityPlugin_shutdown();
  EXPECT_EQ(g_closed[module] - 1 - closed_while_loading, 1);
}

// The module's protection undoes itself: later payload protection between
// two processes relies on it.
TEST_F(SecurityLoader, ModuleTransformIsReversible) {
  bool ok = false;
  TestPluginState *state = load(*section({{"k", KORVO_TEST_CRYPTO_MODULE}}), &ok);
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->registered.size(), 1u);
  const auto *transform = static_cast<const TestCryptoTransform *>(state->registered[0]);
  std::vector<uint8_t> bytes = {0, 1, 2, 0xff, 0x5a};
  const std::vector<uint8_t> plain = bytes;
  test_crypto_apply(transform, bytes.data(), bytes.size());
  EXPECT_NE(bytes, plain);
  test_crypto_apply(transform, bytes.data(), bytes.size());
  EXPECT_EQ(bytes, plain);
}

}  // namespace
}  // namespace korvo::test
