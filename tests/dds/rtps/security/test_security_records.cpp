// The records handed to the security plug-in, filled from QoS policies: GUID
// bytes, the 16-entry limit of every list, text and binary values cut to their
// field.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security_records_fill.h"
#include "str_cat.h"

namespace korvo::test {
namespace {

// Packed fields are compared by value: a reference to one may be misaligned.
constexpr uint8_t kPrefix[12] = {0x01, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};

template <typename T>
std::unique_ptr<T> zeroed() {
  auto record = std::make_unique<T>();
  // Clearing the raw bytes covers padding too, so whatever a fill function leaves untouched reads
  // as zero in the checks.
  std::memset(record.get(), 0, sizeof(T));
  return record;
}

// Owns both sequences of the policy and deletes them at scope exit. Keep each instance in place: a
// copy would hold the same pointers and delete them a second time. The 4 given at creation is no
// limit, since the tests add up to 20 entries and expect every add to return 1.
struct Properties {
  dds_PropertyQosPolicy policy{dds_PropertySeq_create(4), dds_BinaryPropertySeq_create(4)};
  ~Properties() {
    dds_PropertySeq_delete(policy.value);
    dds_BinaryPropertySeq_delete(policy.binary_value);
  }
  // The strings are duplicated because the arguments may be temporaries. A failed ASSERT_EQ leaves
  // only this helper; the calling test runs on.
  void add(const std::string &name, const std::string &value, bool propagate) {
    auto *p = static_cast<dds_Property_t *>(std::calloc(1, sizeof(dds_Property_t)));
    p->name = dds_strdup(name.c_str());
    p->value = dds_strdup(value.c_str());
    p->propagate = propagate ? 1 : 0;
    ASSERT_EQ(dds_PropertySeq_add(policy.value, p), 1);
  }
  void add_binary(const std::string &name, const std::vector<uint8_t> &value) {
    auto *p = static_cast<dds_BinaryProperty_t *>(std::calloc(1, sizeof(dds_BinaryProperty_t)));
    p->name = dds_strdup(name.c_str());
    // The byte count is passed along with the data, so zero bytes inside the value are kept.
    p->value = dds_OctetSeq_create(static_cast<uint32_t>(value.size()));
    ASSERT_EQ(dds_OctetSeq_add_array(p->value, value.data(), static_cast<uint32_t>(value.size())), 1);
    p->propagate = 1;
    ASSERT_EQ(dds_BinaryPropertySeq_add(policy.binary_value, p), 1);
  }
};

struct Names {
  // The member initializer runs before the constructor body, so the sequence exists when the first
  // name is added.
  dds_StringSeq *seq = dds_StringSeq_create(4);
  explicit Names(const std::vector<std::string> &names) {
    for (const std::string &n : names) dds_StringSeq_add(seq, dds_strdup(n.c_str()));
  }
  ~Names() { dds_StringSeq_delete(seq); }
};

// Entries are numbered in insertion order, so the text found at an index shows which tag landed
// there.
struct Tags {
  dds_TagSeq *seq = dds_TagSeq_create(4);
  explicit Tags(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto *t = static_cast<dds_Tag *>(std::calloc(1, sizeof(dds_Tag)));
      t->name = dds_strdup(cat("tag", std::to_string(i)).c_str());
      t->value = dds_strdup(cat("value", std::to_string(i)).c_str());
      dds_TagSeq_add(seq, t);
    }
  }
  ~Tags() { dds_TagSeq_delete(seq); }
};

std::vector<std::string> numbered(const char *stem, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(cat(stem, std::to_string(i)));
  return out;
}

// The entity id follows the 12 prefix bytes with its most significant byte first, whatever the
// host's order: 0x00000102 ends the GUID as 00 00 01 02, where a plain copy on a little-endian
// host would give 02 01 00 00.
TEST(SecurityRecords, GuidBytes) {
  const struct {
    uint32_t entity_id;
    uint8_t tail[4];
  } cases[] = {
      {0x000001c1, {0x00, 0x00, 0x01, 0xc1}},  // the participant itself
      {0x00000102, {0x00, 0x00, 0x01, 0x02}},  // a writer with key 1, kind 0x02
      {0xff0202c3, {0xff, 0x02, 0x02, 0xc3}},  // volatile message secure writer
  };
  for (const auto &c : cases) {
    uint8_t guid[16];
    PMD_write_guid(guid, kPrefix, c.entity_id);
    EXPECT_EQ(std::memcmp(guid, kPrefix, 12), 0);
    EXPECT_EQ(std::memcmp(guid + 12, c.tail, 4), 0) << std::hex << c.entity_id;
  }
}

// 20 properties: the first 16 are carried and the count says 16; the text
// form stays as given, a value longer than its field is cut without a zero.
TEST(SecurityRecords, PropertiesBeyondSixteenAreNotCarried) {
  Properties props;
  // Only p3 propagates, so a flag copied to the wrong entry fails the check at that index.
  for (const std::string &name : numbered("p", 20)) props.add(name, cat("v-", name), name == "p3");
  auto qos = zeroed<PMD_PropertyQos>();
  PMD_PropertyQos_fill(qos.get(), props.policy);
  EXPECT_EQ(size_t{qos->property_count}, 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_STREQ(qos->properties[i].name, cat("p", std::to_string(i)).c_str());
    EXPECT_STREQ(qos->properties[i].value, cat("v-p", std::to_string(i)).c_str());
    EXPECT_EQ(int{qos->properties[i].propagate}, i == 3 ? 1 : 0);
  }
  EXPECT_EQ(size_t{qos->binary_property_count}, 0u);

  Properties long_value;
  long_value.add(std::string(300, 'n'), std::string(5000, 'x'), false);
  auto cut = zeroed<PMD_PropertyQos>();
  PMD_PropertyQos_fill(cut.get(), long_value.policy);
  // Both fields are filled to their last byte and have no terminator, so they are read with an
  // explicit length; a C string comparison would run on past the field.
  EXPECT_EQ(std::string(cut->properties[0].name, PMD_NAME_SIZE), std::string(PMD_NAME_SIZE, 'n'));
  EXPECT_EQ(std::string(cut->properties[0].value, PMD_PROPERTY_VALUE_SIZE), std::string(PMD_PROPERTY_VALUE_SIZE, 'x'));
}

// A binary value is raw bytes, zero bytes included: it carries its length,
// and of a 5,000-byte value the first 4,096 bytes.
TEST(SecurityRecords, BinaryPropertiesCarryTheirLength) {
  // The zero at the third byte would end a text copy after 2 of the 6 bytes.
  std::vector<uint8_t> certificate = {0x30, 0x82, 0x00, 0x00, 0x01, 0x00};
  std::vector<uint8_t> large(5000);
  // The pattern wraps at 256 (index 37 gives 259, stored as 3) and repeats only every 256 bytes,
  // so a copy shifted by a few bytes does not match.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  Properties props;
  props.add_binary("dds.sec.auth.identity_certificate", certificate);
  props.add_binary("big", large);
  for (const std::string &name : numbered("b", 18)) props.add_binary(name, {1});
  auto qos = zeroed<PMD_PropertyQos>();
  PMD_PropertyQos_fill(qos.get(), props.policy);
  EXPECT_EQ(size_t{qos->binary_property_count}, 16u);
  const PMD_BinaryProperty &cert = qos->binary_properties[0];
  EXPECT_STREQ(cert.name, "dds.sec.auth.identity_certificate");
  EXPECT_EQ(size_t{cert.value_length}, certificate.size());
  EXPECT_EQ(std::memcmp(cert.value, certificate.data(), certificate.size()), 0);
  EXPECT_EQ(int{cert.propagate}, 1);
  const PMD_BinaryProperty &big = qos->binary_properties[1];
  EXPECT_EQ(size_t{big.value_length}, 4096u);
  EXPECT_EQ(std::memcmp(big.value, large.data(), 4096), 0);
  // The two named properties come first, so index 15 holds the entry numbered 15 - 2 = 13, and b14
  // to b17 are dropped.
  EXPECT_STREQ(qos->binary_properties[15].name, "b13");

  // In the packed layout the length sits right before the value.
  const auto *bytes = reinterpret_cast<const uint8_t *>(qos.get());
  // The length takes bytes 254 and 255 of the first entry, in host byte order. It is copied out
  // because a packed field may sit at an odd address.
  uint16_t stored = 0;
  std::memcpy(&stored, bytes + offsetof(PMD_PropertyQos, binary_properties) + 254, 2);
  EXPECT_EQ(stored, certificate.size());
}

TEST(SecurityRecords, EndpointPartitionsAndTags) {
  const struct {
    const char *what;
    std::vector<std::string> names;
    // False passes a null sequence instead of the names, which must give a count of zero.
    bool has_group;
    std::vector<std::string> carried;
  } cases[] = {
      {"empty names take no entry", {"", "a", "", "b"}, true, {"a", "b"}},
      {"no publisher or subscriber", {"a"}, false, {}},
      {"only the first 16 names are walked", numbered("n", 20), true, numbered("n", 16)},
      {"a long name keeps 255 bytes", {std::string(300, 'q')}, true, {std::string(255, 'q')}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Names names(c.names);
    auto qos = zeroed<PMD_EndpointQos>();
    PMD_EndpointQos_fill_partitions(qos.get(), c.has_group ? names.seq : nullptr);
    // This has to stop the test on a mismatch, because the loop below indexes the entries by the
    // expected count.
    ASSERT_EQ(size_t{qos->partition_count}, c.carried.size());
    for (size_t i = 0; i < c.carried.size(); ++i) {
      EXPECT_EQ(size_t{qos->partitions[i].length}, c.carried[i].size());
      // Unlike the property fields, a cut partition name still ends in a zero: 300 characters give
      // length 255 and a terminator after them.
      EXPECT_STREQ(qos->partitions[i].name, c.carried[i].c_str());
    }
  }
  Tags tags(20);
  auto qos = zeroed<PMD_EndpointQos>();
  // The fill function returns the number of tags written, and the caller stores it in the record.
  qos->data_tag_count = PMD_fill_data_tags(qos->data_tags, tags.seq);
  EXPECT_EQ(size_t{qos->data_tag_count}, 16u);
  EXPECT_STREQ(qos->data_tags[15].name, "tag15");
  EXPECT_STREQ(qos->data_tags[15].value, "value15");
}

}  // namespace
}  // namespace korvo::test
