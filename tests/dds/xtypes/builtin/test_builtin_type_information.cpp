// The XTypes TypeInformation type and its two hooks: member ids 0x1001 and
// 0x1002 on the wire, the TypeIdentifier's branches, PID_TYPE_INFORMATION
// built and parsed (with hostile values), and the TypeInformation a type
// support keeps, cloned and freed through the installed description.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/typesupport.h>
#include <korvodds/xcdr.h>

#include "builtin_types.h"
#include "builtin_types_init.h"
#include "exercise_type_information.h"
#include "rtps_param_values.h"

namespace korvo::builtin::test {
namespace {

using Bytes = std::vector<uint8_t>;

class TypeInformationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(builtin_types_init());
    ts_ = DDS_XTypes_TypeInformationTypeSupport_get_instance();
    ASSERT_NE(ts_, nullptr);
  }

  // Storage of the member a dotted path names inside a sample.
  template <typename T>
  T *at(void *sample, const char *path) {
    cdr_field field;
    EXPECT_TRUE(cdr_get_field(ts_->meta, path, &field)) << path;
    return reinterpret_cast<T *>(static_cast<uint8_t *>(sample) + field.offset);
  }

  // One identifier with a hash: the union's discriminator sits at the start
  // of its storage, the branch where the description puts it.
  void set_hashed(void *sample, const char *which, uint8_t kind, uint8_t first, uint32_t size) {
    const std::string id = std::string(which) + ".typeid_with_size.type_id";
    *at<uint8_t>(sample, id.c_str()) = kind;
    uint8_t *hash = at<uint8_t>(sample, (id + "._u.equivalence_hash").c_str());
    for (int i = 0; i < 14; ++i) hash[i] = static_cast<uint8_t>(first + i);
    *at<uint32_t>(sample, (std::string(which) + ".typeid_with_size.typeobject_serialized_size").c_str()) = size;
  }

  // minimal: EK_MINIMAL hash 1..14 of a 100-byte type object, two dependencies;
  // complete: EK_COMPLETE hash 0x41.. of a 300-byte one, none.
  void *sample() {
    void *s = dds_TypeSupport_alloc(ts_);
    EXPECT_NE(s, nullptr);
    set_hashed(s, "minimal", 0xF1, 1, 100);
    set_hashed(s, "complete", 0xF2, 0x41, 300);
    *at<int32_t>(s, "minimal.dependent_typeid_count") = 2;
    dds_TypeSupport *with_size = DDS_XTypes_TypeIdentfierWithSizeTypeSupport_get_instance();
    cdr_field kind, hash, size;
    EXPECT_TRUE(cdr_get_field(with_size->meta, "type_id", &kind));
    EXPECT_TRUE(cdr_get_field(with_size->meta, "type_id._u.equivalence_hash", &hash));
    EXPECT_TRUE(cdr_get_field(with_size->meta, "typeobject_serialized_size", &size));
    // Structure elements of a sequence are samples of their own, held by pointer.
    cdr_sequence *dependencies = cdr_sequence_create(2, sizeof(void *));
    for (int e = 0; e < 2; ++e) {
      auto *base = static_cast<uint8_t *>(dds_TypeSupport_alloc(with_size));
      base[kind.offset] = 0xF1;
      std::memset(base + hash.offset, 0x10 * (e + 1), 14);
      const uint32_t bytes = 40u + e;
      std::memcpy(base + size.offset, &bytes, 4);
      cdr_sequence_add_uptr(dependencies, reinterpret_cast<uintptr_t>(base));
    }
    *at<cdr_sequence *>(s, "minimal.dependent_typeids") = dependencies;
    return s;
  }

  Bytes encode(const void *s, dds_DataRepresentationId_t repr) {
    uint64_t size = 0;
    void *buffer = dds_TypeSupport_serialize_w_repr_id(ts_, s, &size, repr);
    if (buffer == nullptr) return {};
    Bytes out(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
    std::free(buffer);
    return out;
  }

  // A parameter as it sits in a received list of the given byte order.
  static Bytes wire_parameter(const uint8_t *value, uint16_t length, bool le) {
    Bytes p = {uint8_t(le ? 0x75 : 0x00), uint8_t(le ? 0x00 : 0x75), uint8_t(le ? length : length >> 8),
               uint8_t(le ? length >> 8 : length)};
    p.insert(p.end(), value, value + length);
    return p;
  }

  dds_TypeSupport *ts_ = nullptr;
};

uint32_t le32(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST_F(TypeInformationTest, MembersTravelUnderTheirIds) {
  void *s = sample();
  // XCDR1: a parameter list; each member is a (pid, length) header and its
  // bytes, the list ends with the sentinel.
  const Bytes pl = encode(s, dds_XCDR_DATA_REPRESENTATION);
  ASSERT_GE(pl.size(), 8u);
  EXPECT_EQ(pl[1], 0x03);  // PL_CDR little endian
  std::vector<uint32_t> ids;
  for (size_t at = 4; at + 4 <= pl.size();) {
    const uint16_t pid = uint16_t(pl[at] | pl[at + 1] << 8) & 0x3FFF;
    const uint16_t length = uint16_t(pl[at + 2] | pl[at + 3] << 8);
    if (pid == 0x3F02) break;
    ids.push_back(pid);
    at += 4 + length;
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x1001, 0x1002}));

  // XCDR2: DHEADER, then each member behind an EMHEADER whose low 28 bits are
  // its id; the length code 5 takes the member's own DHEADER as its length.
  const Bytes x2 = encode(s, dds_XCDR2_DATA_REPRESENTATION);
  ASSERT_GE(x2.size(), 16u);
  EXPECT_EQ(x2[1], 0x0B);  // PL_CDR2 little endian
  ids.clear();
  const size_t end = 8 + le32(x2, 4);
  ASSERT_LE(end, x2.size());
  for (size_t at = 8; at + 8 <= end;) {
    const uint32_t emheader = le32(x2, at);
    ASSERT_EQ(emheader >> 28 & 7, 5u);
    ids.push_back(emheader & 0x0FFFFFFF);
    at += 8 + le32(x2, at + 4);
    at = (at + 3) & ~size_t(3);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x1001, 0x1002}));
  dds_TypeSupport_free(ts_, s);
}

TEST_F(TypeInformationTest, TypeIdentifierBranches) {
  dds_TypeSupport *id = DDS_XTypes_TypeIdentifierTypeSupport_get_instance();
  ASSERT_NE(id, nullptr);
  const struct {
    const char *what;
    Bytes bytes;  // XCDR2 little endian, the union is final: no DHEADER
    const char *branch;
  } cases[] = {
      {"small string", {0x00, 0x07, 0x00, 0x02, 0x70, 0x05, 0x00, 0x00}, "string_sdefn"},
      {"small wide string", {0x00, 0x07, 0x00, 0x02, 0x72, 0x09, 0x00, 0x00}, "string_sdefn"},
      {"large string",
       {0x00, 0x07, 0x00, 0x00, 0x71, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},  // bound aligned to 4
       "string_ldefn"},
      {"minimal hash",
       {0x00, 0x07, 0x00, 0x01, 0xF1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x00},
       "equivalence_hash"},
      {"primitive kind selects the default",
       {0x00, 0x07, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // empty mutable: DHEADER 0
       "extended_defn"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    void *sample = dds_TypeSupport_deserialize(id, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(*static_cast<uint8_t *>(sample), c.bytes[4]);
    cdr_field field;
    ASSERT_TRUE(cdr_get_field(id->meta, (std::string("_u.") + c.branch).c_str(), &field));
    if (c.bytes[4] == 0x70) {
      EXPECT_EQ(static_cast<uint8_t *>(sample)[field.offset], 5);
    }
    if (c.bytes[4] == 0xF1) {
      EXPECT_EQ(static_cast<uint8_t *>(sample)[field.offset + 13], 14);
    }
    uint64_t size = 0;
    void *again = dds_TypeSupport_serialize_w_repr_id(id, sample, &size, dds_XCDR2_DATA_REPRESENTATION);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(again), static_cast<uint8_t *>(again) + size), c.bytes);
    std::free(again);
    dds_TypeSupport_free(id, sample);
  }
}

TEST_F(TypeInformationTest, ParameterRoundTrip) {
  void *s = sample();
  rtps_Parameter *p = rtps_TypeInformation_alloc(s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pid, PID_TYPE_INFORMATION);
  EXPECT_EQ(p->length % 4, 0);
  EXPECT_EQ(Bytes(p->value, p->value + 4), (Bytes{0x00, 0x03, 0x00, 0x00}));  // little endian whatever the list

  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "little-endian list" : "big-endian list");
    const Bytes wire = wire_parameter(p->value, p->length, le);
    void *parsed = dds_TypeSupport_alloc(ts_);
    ASSERT_TRUE(rtps_TypeInformation_set(parsed, wire.data(), le));
    EXPECT_TRUE(cdr_equals(ts_->meta, s, parsed));
    // Through the PID table as well.
    void *by_pid = dds_TypeSupport_alloc(ts_);
    EXPECT_TRUE(Parameter_load_w_sub_id(wire.data(), le, 0, by_pid));
    EXPECT_TRUE(cdr_equals(ts_->meta, s, by_pid));
    dds_TypeSupport_free(ts_, by_pid);
    dds_TypeSupport_free(ts_, parsed);
  }
  std::free(p);
  dds_TypeSupport_free(ts_, s);
}

// The form other implementations send: the bare XCDR2 body in the list's
// byte order, opening with the TypeInformation's DHEADER (no encapsulation
// header), padded to 4.
TEST_F(TypeInformationTest, BareXcdr2BodyIsDecoded) {
  void *s = sample();
  for (bool le : {true, false}) {
    SCOPED_TRACE(le ? "little-endian list" : "big-endian list");
    Bytes payload(4096);
    const int64_t n = xcdr_serialize_w_version(ts_->meta, s, payload.data(), 4096,
                                               le ? XCDR_LITTLE_ENDIAN : XCDR_BIG_ENDIAN, XCDR_VERSION_2);
    ASSERT_GT(n, 4);
    Bytes body(payload.begin() + 4, payload.begin() + n);
    body.resize((body.size() + 3) / 4 * 4, 0);
    const Bytes wire = wire_parameter(body.data(), static_cast<uint16_t>(body.size()), le);
    void *parsed = dds_TypeSupport_alloc(ts_);
    ASSERT_TRUE(rtps_TypeInformation_set(parsed, wire.data(), le));
    EXPECT_TRUE(cdr_equals(ts_->meta, s, parsed));
    dds_TypeSupport_free(ts_, parsed);
  }
  dds_TypeSupport_free(ts_, s);
}

TEST_F(TypeInformationTest, HostileParametersAreRefusedAndLeaveTheSample) {
  void *s = sample();
  rtps_Parameter *p = rtps_TypeInformation_alloc(s);
  ASSERT_NE(p, nullptr);
  const Bytes value(p->value, p->value + p->length);
  std::free(p);
  void *target = sample();

  // Every truncation: refused, the caller's sample as it was.
  for (uint16_t n = 0; n + 4u <= value.size(); ++n) {
    const Bytes wire = wire_parameter(value.data(), n, true);
    EXPECT_FALSE(rtps_TypeInformation_set(target, wire.data(), true)) << n;
    EXPECT_TRUE(cdr_equals(ts_->meta, s, target)) << n;
  }
  // Every byte set to 0xFF in turn (lengths and counts far beyond the value
  // among them): no crash, no huge allocation, and a refused value changes nothing.
  for (size_t i = 0; i < value.size(); ++i) {
    Bytes bad = value;
    bad[i] = 0xFF;
    const Bytes wire = wire_parameter(bad.data(), static_cast<uint16_t>(bad.size()), true);
    void *out = sample();
    if (!rtps_TypeInformation_set(out, wire.data(), true)) {
      EXPECT_TRUE(cdr_equals(ts_->meta, s, out)) << i;
    }
    dds_TypeSupport_free(ts_, out);
  }
  dds_TypeSupport_free(ts_, target);
  dds_TypeSupport_free(ts_, s);
}

TEST_F(TypeInformationTest, SeededMutationsNeverBreakTheDecoder) {
  void *s = sample();
  rtps_Parameter *p = rtps_TypeInformation_alloc(s);
  ASSERT_NE(p, nullptr);
  const Bytes value(p->value, p->value + p->length);
  std::free(p);
  dds_TypeSupport_free(ts_, s);
  // A few random bytes, lengths and counts changed, sometimes cut short,
  // in both list byte orders; the sanitizers judge.
  std::mt19937 random(26);
  for (int round = 0; round < 3000; ++round) {
    Bytes bad = value;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) bad[random() % bad.size()] = static_cast<uint8_t>(random());
    if (round % 5 == 0) bad.resize(random() % bad.size());
    exercise_type_information(bad.data(), bad.size(), round % 2 == 0);
  }
}

TEST_F(TypeInformationTest, WithoutCodecNothingIsBuiltOrDecoded) {
  void *s = sample();
  rtps_Parameter *p = rtps_TypeInformation_alloc(s);
  ASSERT_NE(p, nullptr);
  const Bytes wire = wire_parameter(p->value, p->length, true);
  std::free(p);
  rtps_set_type_information_codec(nullptr);
  EXPECT_EQ(rtps_TypeInformation_alloc(s), nullptr);
  EXPECT_FALSE(rtps_TypeInformation_set(s, wire.data(), true));
  ASSERT_TRUE(builtin_types_init());  // installs it again
  EXPECT_TRUE(rtps_TypeInformation_set(s, wire.data(), true));
  dds_TypeSupport_free(ts_, s);
}

TEST_F(TypeInformationTest, TypeSupportClonesAndFreesItsTypeInformation) {
  dds_TypeSupport *own = dds_TypeSupport_create("!a{(type=Shape,member=1)i(name=x)");
  ASSERT_NE(own, nullptr);
  own->type_information = sample();
  dds_TypeSupport *copy = dds_TypeSupport_clone(own);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->type_information, nullptr);
  EXPECT_NE(copy->type_information, own->type_information);
  EXPECT_TRUE(cdr_equals(ts_->meta, own->type_information, copy->type_information));
  dds_TypeSupport_delete(copy);  // frees the nested sequence through the hook (ASan watches)
  dds_TypeSupport_delete(own);
}

TEST_F(TypeInformationTest, PlainCollectionsLinkTheOneTypeIdentifier) {
  dds_TypeSupport *id = DDS_XTypes_TypeIdentifierTypeSupport_get_instance();
  ASSERT_NE(id, nullptr);
  const struct {
    dds_TypeSupport *(*get_instance)(void);
    bool map;
  } plain[] = {
      {DDS_XTypes_PlainSequenceSElemDefnTypeSupport_get_instance, false},
      {DDS_XTypes_PlainSequenceLElemDefnTypeSupport_get_instance, false},
      {DDS_XTypes_PlainArraySElemDefnTypeSupport_get_instance, false},
      {DDS_XTypes_PlainArrayLElemDefnTypeSupport_get_instance, false},
      {DDS_XTypes_PlainMapSTypeDefnTypeSupport_get_instance, true},
      {DDS_XTypes_PlainMapLTypeDefnTypeSupport_get_instance, true},
  };
  for (const auto &c : plain) {
    dds_TypeSupport *ts = c.get_instance();
    ASSERT_NE(ts, nullptr);
    for (const char *member : {"element_identifier", "key_identifier"}) {
      if (!c.map && std::strcmp(member, "key_identifier") == 0) continue;
      const int32_t index = cdr_get_index(ts->meta, member);
      ASSERT_GT(index, 0) << ts->meta[0].type_name << "." << member;
      EXPECT_EQ(ts->meta[index].linked_type, id->meta) << ts->meta[0].type_name << "." << member;
      EXPECT_TRUE(ts->meta[index].flags & CDR_FLAG_EXTERNAL);
    }
  }
}

}  // namespace
}  // namespace korvo::builtin::test
