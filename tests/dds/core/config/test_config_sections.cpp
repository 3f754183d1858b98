// Data, wire, locator, switch and built-in endpoint sections: values, limits and
// the exact messages of what they adjust or reject.

#include <korvodds/collections.h>

#include "config_test_support.h"

namespace {

using korvo::test::default_config;
using korvo::test::Lines;
using korvo::test::LogCapture;
using korvo::test::tree_of;

// Each row reads one DATA section and compares four stored values and the log. Numbers outside the
// mtu limits are corrected with a warning instead of being dropped: 400 becomes 508 and 70000
// becomes 65507.
TEST(ConfigData, LimitsAndAdjustments) {
  struct Case {
    const char *yaml;
    uint32_t mtu;
    uint64_t tx_limit;
    uint32_t buffer_capacity;
    uint32_t shmem_size;
    Lines lines;
  };
  // AUTO gives 1472 silently, while unknown text also ends at 1472 but logs twice, first from the
  // integer reader and then about the mtu. A tx_limit of 1000000 is stored as 1025000, 2.5 percent
  // more than written. For shmem_size, 0 is legal and stays 0, but 4 is raised to 8.
  const Case cases[] = {
      {"DATA: {mtu: 400, buffer_capacity: 512, shmem_size: 0}",
       508,
       0,
       512,
       0,
       {"W Config Invalid configuration. [/DATA/mtu: 400] is lower than minimum mtu size [508]. Use minimum mtu size"}},
      {"DATA: {mtu: 70000, buffer_capacity: 512, shmem_size: 0}",
       65507,
       0,
       512,
       0,
       {"W Config Invalid configuration. [/DATA/mtu: 70000] is greater than maximum mtu size [65507]. Use maximum mtu "
        "size"}},
      {"DATA: {mtu: AUTO, buffer_capacity: 512, shmem_size: 0}", 1472, 0, 512, 0, {}},
      {"DATA: {mtu: big, buffer_capacity: 512, shmem_size: 0}",
       1472,
       0,
       512,
       0,
       {"W Config [/DATA/mtu] cannot be represented by UINT32. Use default value [1472]",
        "E Config Invalid configuration. [/DATA/mtu] cannot be represented by MTU. Use default value [1472]"}},
      {"DATA: {tx_limit: 1000000, buffer_capacity: 512, shmem_size: 0}", 1472, 1025000, 512, 0, {}},
      {"DATA: {buffer_capacity: 100, shmem_size: 4}",
       1472,
       0,
       256,
       8,
       {"W Config Invalid configuration: /DATA/buffer_capacity must be at least bitmap_capacity (current = 100). Set "
        "to minimum size (256)",
        "W Config Invalid configuration: /DATA/shmem_size must be at least 8 or zero (current = 4). Set to minimum "
        "size (8)"}},
      {"DATA: {allow_loopback: true}", 1472, 0, 512, 0, {}},  // keys left out keep their defaults silently
  };
  for (const Case &c : cases) {
    auto t = tree_of(c.yaml);
    // Built anew for each row, because a value stored by one row would otherwise act as the
    // default of the next.
    auto config = default_config();
    LogCapture log;
    // The result is not compared here; a row is judged by what was stored and logged.
    config_data_extension_qos(t.get(), "/DATA", &config->data);
    EXPECT_EQ(config->data.mtu, c.mtu) << c.yaml;
    EXPECT_EQ(config->data.tx_limit, c.tx_limit) << c.yaml;
    EXPECT_EQ(config->data.buffer_capacity, c.buffer_capacity) << c.yaml;
    EXPECT_EQ(config->data.shmem_size, c.shmem_size) << c.yaml;
    EXPECT_EQ(log.lines(), c.lines) << c.yaml;
  }
}

TEST(ConfigData, DataSharingList) {
  std::string yaml = "DATA:\n  buffer_capacity: 512\n  shmem_size: 0\n  data_sharing:\n";
  // Forty entries exceed the limit of 32. The number in each topic shows which ones survive: slot
  // 31 must hold t31, so the surplus is cut from the end of the list.
  for (int i = 0; i < 40; ++i)
    yaml += "    - {topic: t" + std::to_string(i) + ", kind: Explicit, max_samples: 4, max_size_per_sample: 64}\n";
  auto t = tree_of(yaml);
  auto config = default_config();
  {
    LogCapture log;
    // Too many entries is only a warning, logged once for the whole list, and the read still
    // succeeds.
    EXPECT_TRUE(config_data_extension_qos(t.get(), "/DATA", &config->data));
    EXPECT_EQ(log.lines(), (Lines{"W Config /DATA/data_sharing will be parse up to 32 items."}));
  }
  EXPECT_EQ(config->data.data_sharing_count, 32u);
  EXPECT_STREQ(config->data.data_sharing[31].topic, "t31");
  EXPECT_EQ(config->data.data_sharing[31].kind, CONFIG_DATA_SHARING_EXPLICIT);
  EXPECT_EQ(config->data.data_sharing[31].max_size_per_sample, 64u);

  // Only the middle entry is wrong, its kind being unknown, so the checks can tell what happens to
  // the entry before it and to the bad one itself.
  auto bad = tree_of(
      "DATA:\n  buffer_capacity: 512\n  shmem_size: 0\n  data_sharing:\n"
      "    - {topic: a, kind: auto, max_samples: 1, max_size_per_sample: 2}\n"
      "    - {topic: b, kind: sometimes, max_samples: 1, max_size_per_sample: 2}\n"
      "    - {topic: c, kind: disable, max_samples: 1, max_size_per_sample: 2}\n");
  auto c2 = default_config();
  LogCapture log;
  EXPECT_FALSE(config_data_extension_qos(bad.get(), "/DATA", &c2->data));
  EXPECT_EQ(log.lines(),
            (Lines{"E Config Invalid configuration. [/DATA/data_sharing] cannot be represented by DataSharing."}));
  // A failed read leaves the array partly filled: the count is 3, entry 0 is usable, and the
  // rejected entry 1 has a null topic. Code that walks the array after a failure cannot rely on
  // the topic being set. The single message names the list, not the element.
  EXPECT_EQ(c2->data.data_sharing_count, 3u);
  EXPECT_EQ(c2->data.data_sharing[0].kind, CONFIG_DATA_SHARING_AUTO);
  EXPECT_EQ(c2->data.data_sharing[1].topic, nullptr);
}

TEST(ConfigSwitches, EnumeratedSwitchesAndDefaults) {
  struct Case {
    const char *yaml;
    uint32_t ntp, io, typehash;
    Lines lines;
  };
  // A rejected switch keeps its default and does not stop the others: in the third row ntp fails,
  // yet none still moves the typehash from 2 to 0. For IO_PASSTHROUGH, auto is a retired value and
  // earns a warning, whereas maybe is an error; both end at 0. A list in place of text is reported
  // once, as not being a string, with no second message about the typehash method.
  const Case cases[] = {
      {"X: 1", 0, 0, 2, {}},
      {"NTP_TIME_METHOD: connext\nIO_PASSTHROUGH: TRUE\nTYPEHASH_METHOD: TypeObject", 1, 1, 1, {}},
      {"NTP_TIME_METHOD: ntp\nTYPEHASH_METHOD: none",
       0,
       0,
       0,
       {"E Config Invalid configuration. [/NTP_TIME_METHOD] cannot be represented by NTPTimeMethod"}},
      {"IO_PASSTHROUGH: auto",
       0,
       0,
       2,
       {"W Config [/IO_PASSTHROUGH: auto] is no longer used. Set to default value: false"}},
      {"IO_PASSTHROUGH: maybe\nTYPEHASH_METHOD: md5",
       0,
       0,
       2,
       {"E Config Invalid configuration. [/IO_PASSTHROUGH: maybe] cannot be represented by io passthrough",
        "E Config Invalid configuration. [/TYPEHASH_METHOD: md5] cannot be represented by typehash method"}},
      {"TYPEHASH_METHOD: [a]",
       0,
       0,
       2,
       {"E Config Invalid configuration. [/TYPEHASH_METHOD] cannot be represented by string in yaml"}},
  };
  for (const Case &c : cases) {
    auto t = tree_of(c.yaml);
    auto config = default_config();
    LogCapture log;
    config_extra_conf(t.get(), "", &config->extra);
    EXPECT_EQ(config->extra.ntp_time_method, c.ntp) << c.yaml;
    EXPECT_EQ(config->extra.io_passthrough, c.io) << c.yaml;
    EXPECT_EQ(config->extra.typehash_method, c.typehash) << c.yaml;
    EXPECT_EQ(log.lines(), c.lines) << c.yaml;
  }
  auto t = tree_of("BATCH_PROCESSING: false\nMULTICAST_MINIMUM_PARTICIPANT_COUNT: 7\nEVENT_DATA_BUFFER_MAX_SIZE: 4096");
  auto config = default_config();
  // Checked before the read, so these two values can only be defaults and not something taken from
  // the tree.
  EXPECT_EQ(config->extra.implicit_shutdown, 1);
  EXPECT_EQ(config->extra.heartbeat_per_max_samples, 8u);
  EXPECT_TRUE(config_extra_conf(t.get(), "", &config->extra));
  EXPECT_EQ(config->extra.batch_processing, 0);
  EXPECT_EQ(config->extra.multicast_minimum_participant_count, 7);
  EXPECT_EQ(config->extra.event_data_buffer_max_size, 4096u);
}

TEST(ConfigSwitches, BuiltinEndpointSet) {
  struct Case {
    const char *yaml;
    uint32_t set;
    Lines lines;
  };
  // An absent key leaves the mask at 0xC3F. A list replaces the mask instead of adding to it: two
  // known names give 0x3, and an empty list gives 0. Plain text in place of a list also gives 0,
  // without a message. Elements that are unknown names or no text at all are skipped with a
  // warning that carries their index.
  const Case cases[] = {
      {"X: 1", 0xC3F, {}},
      {"BUILTIN_ENDPOINT_SET: [PARTICIPANT_ANNOUNCER, participant_detector, NOT_AN_ENDPOINT]",
       0x3,
       {"W Config [/BUILTIN_ENDPOINT_SET[2]: NOT_AN_ENDPOINT] cannot be represented by endpoint"}},
      {"BUILTIN_ENDPOINT_SET: []", 0, {}},
      {"BUILTIN_ENDPOINT_SET: PARTICIPANT_ANNOUNCER", 0, {}},
      {"BUILTIN_ENDPOINT_SET: [PARTICIPANT_SECURE_READER, {a: b}]",
       0x8000000,
       {"W Config [/BUILTIN_ENDPOINT_SET[1]: (not a text)] cannot be represented by endpoint"}},
  };
  for (const Case &c : cases) {
    auto t = tree_of(c.yaml);
    // Set again for each row, since the reader changes it in place.
    uint32_t set = 0xC3F;
    LogCapture log;
    // Skipped elements do not make the call fail, so the warning is the only sign that a name was
    // not understood.
    EXPECT_TRUE(config_builtinEndpoint(t.get(), "/BUILTIN_ENDPOINT_SET", &set));
    EXPECT_EQ(set, c.set) << c.yaml;
    EXPECT_EQ(log.lines(), c.lines) << c.yaml;
  }
}

// Interface slots are shifted by one: slot 0 belongs to the default entry and domain n uses slot n
// + 1. A single text instead of a list fills slot 0.
TEST(ConfigWire, InterfacesAndSocketOptions) {
  {
    auto t = tree_of("WIRE: {interface: eth7, rtps: {sndbuf: 1, rcvbuf: 2}, enable_loopback: true, dontroute: true}");
    auto config = default_config();
    LogCapture log;
    EXPECT_TRUE(config_wire(t.get(), "/WIRE", &config->wire));
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(config->wire.interfaces[0].kind, CONFIG_INTERFACE_NAME);
    EXPECT_STREQ(config->wire.interfaces[0].name, "eth7");
    EXPECT_EQ(config->wire.sndbuf, 1);
    EXPECT_EQ(config->wire.rcvbuf, 2);
    EXPECT_EQ(config->wire.enable_loopback, 1);
    EXPECT_EQ(config->wire.dontroute, 1);
  }
  {
    auto t = tree_of(R"(
WIRE:
  interface:
    - {domain: default, interface: 10.1.2.3}
    - {domain: 5, interface: Auto}
  rtps: {sndbuf: 1, rcvbuf: 2}
  enable_loopback: false
)");
    auto config = default_config();
    EXPECT_TRUE(config_wire(t.get(), "/WIRE", &config->wire));
    EXPECT_EQ(config->wire.interfaces[0].kind, CONFIG_INTERFACE_ADDRESS);
    EXPECT_STREQ(config->wire.interfaces[0].name, "10.1.2.3");
    // Domain 5 lands in slot 5 + 1 = 6.
    EXPECT_EQ(config->wire.interfaces[6].kind, CONFIG_INTERFACE_AUTO);
    EXPECT_STREQ(config->wire.interfaces[6].name, "");
    // Slots 0 and 6 were checked above; the others must still be unset, which shows that a list
    // entry touches its own slot alone.
    for (size_t i = 1; i < CONFIG_DOMAIN_SLOTS; ++i) {
      if (i != 6) {
        EXPECT_EQ(config->wire.interfaces[i].kind, CONFIG_INTERFACE_UNSET) << i;
      }
    }
  }
  {
    // Keys left out keep their defaults silently; the others are read.
    auto t = tree_of("WIRE: {interface: auto, rtps: {rcvbuf: 2}, enable_loopback: true}");
    auto config = default_config();
    LogCapture log;
    EXPECT_TRUE(config_wire(t.get(), "/WIRE", &config->wire));
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(config->wire.sndbuf, 1048576);
    EXPECT_EQ(config->wire.rcvbuf, 2);
    EXPECT_EQ(config->wire.enable_loopback, 1);
  }
  {
    // A bad value costs only itself: the keys after it are still read.
    auto t = tree_of("WIRE: {rtps: {sndbuf: big, rcvbuf: 2}, enable_loopback: true}");
    auto config = default_config();
    LogCapture log;
    // The call reports failure although later keys were stored, so a false result does not mean
    // that the section was left untouched. The log has the integer reader's warning first, then
    // one error for the section.
    EXPECT_FALSE(config_wire(t.get(), "/WIRE", &config->wire));
    EXPECT_EQ(log.lines(),
              (Lines{"W Config [/WIRE/rtps/sndbuf] cannot be represented by INT32. Use default value [1048576]",
                     "E Config Invalid configuration. [/WIRE] cannot be represented by wire"}));
    EXPECT_EQ(config->wire.sndbuf, 1048576);
    EXPECT_EQ(config->wire.rcvbuf, 2);
    EXPECT_EQ(config->wire.enable_loopback, 1);
    // The tree has no interface key, so slot 0 keeps AUTO from the defaults.
    EXPECT_EQ(config->wire.interfaces[0].kind, CONFIG_INTERFACE_AUTO);
  }
  {
    // No section at all: every default, nothing said.
    auto t = tree_of("OTHER: 1");
    auto config = default_config();
    LogCapture log;
    EXPECT_TRUE(config_wire(t.get(), "/WIRE", &config->wire));
    EXPECT_EQ(log.lines(), Lines{});
    EXPECT_EQ(config->wire.interfaces[0].kind, CONFIG_INTERFACE_AUTO);
  }
  {
    // 233 is one past the largest domain id. The id also selects the array slot, so a value out of
    // range has to be refused.
    auto t = tree_of("WIRE: {interface: [{domain: 233, interface: lo}]}");
    auto config = default_config();
    LogCapture log;
    EXPECT_FALSE(config_wire(t.get(), "/WIRE", &config->wire));
    EXPECT_EQ(
        log.lines(),
        (Lines{"E Config Invalid configuration. [/WIRE/interface[0]/domain: 233] cannot be represented by domainId",
               "E Config Invalid configuration. [/WIRE] cannot be represented by wire"}));
  }
}

// Slots follow the same shift as the interfaces: default goes to 0 and domain n to n + 1. An
// address is kept as text, and AUTO is stored as null.
TEST(ConfigLocators, SourceLocators) {
  auto t = tree_of(R"(
LOCATOR:
  source:
    - {domain: default, addr: 192.168.1.10}
    - {domain: 3, addr: AUTO}
    - {domain: 4, addr: 10.0.0.4}
    - {domain: 5, addr: 300.1.1.1}
    - {domain: 6, addr: 10.0.0.6}
)");
  auto config = default_config();
  // Slot 4 belongs to domain 3, whose AUTO entry has to turn this earlier text into null.
  config->source_locators[4] = strdup("old");  // replaced, not leaked
  LogCapture log;
  EXPECT_FALSE(config_source_locator(t.get(), "/LOCATOR/source", config->source_locators));
  EXPECT_STREQ(config->source_locators[0], "192.168.1.10");
  EXPECT_EQ(config->source_locators[4], nullptr);
  // Entries read before the bad one stay stored although the call returned false. Reading ends at
  // the bad one: domain 6 has a valid address, yet its slot 7 is still null.
  EXPECT_STREQ(config->source_locators[5], "10.0.0.4");
  EXPECT_EQ(config->source_locators[6], nullptr);
  EXPECT_EQ(config->source_locators[7], nullptr);
  EXPECT_EQ(log.lines(),
            (Lines{"E Config Invalid configuration. [/LOCATOR/source[3]/addr: 300.1.1.1] cannot be represented by IPv4",
                   "E Config Invalid configuration. [/LOCATOR/source] cannot be represented by SourceLocator."}));
  // An empty list counts as a failure here, unlike the empty endpoint set, which is accepted and
  // gives 0.
  auto none = tree_of("LOCATOR: {source: []}");
  EXPECT_FALSE(config_source_locator(none.get(), "/LOCATOR/source", config->source_locators));
}

TEST(ConfigLocators, StaticLocators) {
  // The second entry sits on both upper limits, domain 232 and participant 119, and the third is
  // one past the participant limit. The fourth is valid and shows by its absence that reading
  // stops at the first error.
  auto t = tree_of(R"(
LOCATOR:
  static:
    - {domain: 0, participant: 1, addr: 10.1.2.3}
    - {domain: 232, participant: 119, addr: 192.168.0.1}
    - {domain: 1, participant: 120, addr: 10.0.0.1}
    - {domain: 1, participant: 2, addr: 10.0.0.2}
)");
  auto config = default_config();
  {
    LogCapture log;
    EXPECT_FALSE(config_static_destination_locator(t.get(), "/LOCATOR/static", &config->static_locators));
    EXPECT_EQ(log.lines(),
              (Lines{"E Config Invalid configuration. [/LOCATOR/static[2]/participant: 120] cannot be represented by "
                     "participantId",
                     "E Config Invalid configuration. [/LOCATOR/static] cannot be represented by "
                     "StaticDestincationLocator."}));
  }
  // Fatal checks, because the lines below dereference the list and its two elements.
  ASSERT_NE(config->static_locators, nullptr);
  ASSERT_EQ(config->static_locators->size, 2u);
  auto *first = static_cast<StaticDestinationLocator *>(config->static_locators->get_first(config->static_locators));
  EXPECT_EQ(first->domain, 0);
  EXPECT_EQ(first->participant, 1);
  // The first octet takes the highest byte: 10, 1, 2 and 3 become 0x0A, 0x01, 0x02 and 0x03, read
  // as the single number 0x0A010203.
  EXPECT_EQ(first->address, 0x0A010203u);
  auto *second = static_cast<StaticDestinationLocator *>(config->static_locators->get_last(config->static_locators));
  EXPECT_EQ(second->domain, 232);
  EXPECT_EQ(second->participant, 119);

  struct Bad {
    const char *element;
    const char *message;
  } bad[] = {
      {"{domain: default, participant: 1, addr: 10.0.0.1}",
       "E Config Invalid configuration. [/LOCATOR/static[0]/domain: default] cannot be represented by domainId"},
      {"{domain: 1, participant: 1, addr: 0.0.0.0}",
       "E Config Invalid configuration. [/LOCATOR/static[0]/addr: 0.0.0.0] is not allowed in Locator"},
      {"{domain: 1, participant: 1, addr: host.example}",
       "E Config Invalid configuration. [/LOCATOR/static[0]/addr: host.example] cannot be represented by IPv4"},
  };
  for (const Bad &b : bad) {
    auto bt = tree_of(std::string("LOCATOR:\n  static:\n    - ") + b.element);
    LogCapture log;
    // The same list is passed again, so the first round starts with the two elements read above.
    EXPECT_FALSE(config_static_destination_locator(bt.get(), "/LOCATOR/static", &config->static_locators));
    EXPECT_EQ(log.lines(), (Lines{b.message,
                                  "E Config Invalid configuration. [/LOCATOR/static] cannot be represented by "
                                  "StaticDestincationLocator."}))
        << b.element;
    // Zero shows that a read drops the earlier content even when it then fails. The pointers first
    // and second must not be used from here on.
    EXPECT_EQ(config->static_locators->size, 0u);
  }
}

}  // namespace
