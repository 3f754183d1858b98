// The "typeobject" type-hash method: a type support registered under it gets
// its TypeInformation and the hash of its complete type object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>
#include <korvodds/typesupport.h>

#include "builtin_types.h"
#include "config.h"
#include "rtps_time.h"
#include "sample_view.h"
#include "type_registry.h"
#include "xtypes_test_util.h"

// The participant is not built yet: a test participant is its registry.
extern "C" TypeRegistry *DomainParticipant_get_type_registry(struct dds_DomainParticipant *participant) {
  return reinterpret_cast<TypeRegistry *>(participant);
}

namespace korvo::xtypes::test {
namespace {

using namespace korvo::xtypes_detail;

// Scope guard for the process-wide typehash_method setting. The constructor saves the current
// value before overwriting it and the destructor puts it back, so other tests in the same binary
// keep their method even when a failed ASSERT leaves the test body early.
class TypeObjectMethod {
 public:
  TypeObjectMethod() {
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the enclosing
    // function in a form a constructor does not allow.
    EXPECT_TRUE(logger_init());
    saved_ = KORVODDS_CONFIG->extra.typehash_method;
    KORVODDS_CONFIG->extra.typehash_method = CONFIG_TYPEHASH_TYPEOBJECT;
  }
  ~TypeObjectMethod() { KORVODDS_CONFIG->extra.typehash_method = saved_; }

 private:
  uint32_t saved_;
};

TEST(TypeInformation, RegistrationUnderTheTypeObjectMethod) {
  ASSERT_TRUE(xtypes_init());
  // Must come before the first registration: register_type is handed only a participant pointer,
  // and this callback turns it into the registry.
  TypeSupport_install_registry_lookup(DomainParticipant_get_type_registry);
  TypeObjectMethod method;
  TypeRegistry registry;
  ASSERT_TRUE(TypeRegistry_init(&registry, 3));
  // The participant is just the registry's address under another type. It may only be passed
  // through to the lookup callback, which casts it back; reading it as a real participant would be
  // wrong.
  auto *participant = reinterpret_cast<dds_DomainParticipant *>(&registry);
  const char text[] = "!a{(type=Point,member=2,extensibility=final)i(name=x)d(name=y)";
  dds_TypeSupport *ts = dds_TypeSupport_create(text);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(dds_TypeSupport_register_type(ts, participant, "Point"), dds_RETCODE_OK);
  ASSERT_NE(ts->type_information, nullptr);

  // The type hash is the MD5 of the serialized complete type object.
  Object complete(TypeObject_create_from_cdr_meta(ts->meta, EK_COMPLETE));
  // The minimal object plays no part in the type hash. It is built for its serialized size, which
  // the TypeInformation check below needs.
  Object minimal(TypeObject_create_from_cdr_meta(ts->meta, EK_MINIMAL));
  ASSERT_TRUE(complete && minimal);
  uint32_t complete_size = 0;
  uint32_t minimal_size = 0;
  uint8_t *complete_bytes = TypeObject_serialize(complete.get(), &complete_size);
  uint8_t *minimal_bytes = TypeObject_serialize(minimal.get(), &minimal_size);
  ASSERT_TRUE(complete_bytes != nullptr && minimal_bytes != nullptr);
  uint8_t digest[CRYPTO_MD5_DIGEST_LENGTH];
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, complete_bytes, complete_size);
  crypto_md5_final(digest, &md5);
  // TypeObject_serialize hands its buffer over to the caller. Both can go here because only the
  // digest and the two sizes are used from now on.
  std::free(complete_bytes);
  std::free(minimal_bytes);
  // All 16 digest bytes count here, unlike the equivalence hash inside an identifier, which keeps
  // the first 14. Copying into vectors makes gtest compare contents and print them on a mismatch.
  EXPECT_EQ(std::vector<uint8_t>(ts->typehash, ts->typehash + 16), std::vector<uint8_t>(digest, digest + 16));

  const cdr_meta *info_meta = DDS_XTypes_TypeInformationTypeSupport_get_instance()->meta;
  Node info = root(info_meta, ts->type_information);
  struct Entry {
    const char *name;
    uint8_t ek;
    uint32_t size;
  };
  // Both halves of the TypeInformation go through the same checks, each against the size measured
  // above for its own equivalence kind.
  for (const Entry &e : {Entry{"complete", EK_COMPLETE, complete_size}, Entry{"minimal", EK_MINIMAL, minimal_size}}) {
    Node entry = member(info, e.name, false);
    Node with_size = member(entry, "typeid_with_size", false);
    // Built afresh from the same description, so the stored identifier is compared by value with
    // an independent result.
    Id expected(TypeIdentifier_create_from_cdr_meta(ts->meta, e.ek));
    ASSERT_TRUE(expected);
    EXPECT_TRUE(cdr_equals(type_identifier_meta(), member(with_size, "type_id", false).at, expected.get())) << e.name;
    EXPECT_EQ(get(member(with_size, "typeobject_serialized_size", false)), e.size) << e.name;
    // The count is read back as a plain number, so the cast is needed to compare it with -1. The
    // -1 goes together with an empty dependency list.
    EXPECT_EQ(static_cast<int32_t>(get(member(entry, "dependent_typeid_count", false))), -1) << e.name;
    EXPECT_EQ(length(member(entry, "dependent_typeids", false)), 0u) << e.name;
  }

  // The same type again: equal hash, accepted; another type under the name: refused.
  dds_TypeSupport *same = dds_TypeSupport_create(text);
  // Only member y differs, f instead of d. The type name and the registered name stay Point, so
  // the refusal below has to come from the type's content.
  dds_TypeSupport *other = dds_TypeSupport_create("!a{(type=Point,member=2,extensibility=final)i(name=x)f(name=y)");
  ASSERT_TRUE(same != nullptr && other != nullptr);
  EXPECT_EQ(dds_TypeSupport_register_type(same, participant, "Point"), dds_RETCODE_OK);
  EXPECT_EQ(dds_TypeSupport_register_type(other, participant, "Point"), dds_RETCODE_ERROR);
  dds_TypeSupport_delete(same);
  dds_TypeSupport_delete(other);
  dds_TypeSupport_delete(ts);
  TypeRegistry_finalize(&registry);
}

// Two TypeInformation samples compare by their complete identifiers.
TEST(TypeInformation, AssignabilityOfTheCompleteIdentifiers) {
  ASSERT_TRUE(xtypes_init());
  const cdr_meta *info_meta = DDS_XTypes_TypeInformationTypeSupport_get_instance()->meta;
  // The deleter carries the type description because cdr_free needs it to release what the sample
  // owns as well as the sample itself.
  struct InfoFree {
    const cdr_meta *meta;
    void operator()(void *p) const { cdr_free(meta, p); }
  };
  using Info = std::unique_ptr<void, InfoFree>;
  // The parsed description is freed when the lambda returns, so the samples are compared after
  // their descriptions are gone.
  auto info_of = [&](const char *text) {
    Meta meta = parse(text);
    Info info(cdr_alloc(info_meta), InfoFree{info_meta});
    uint8_t hash[16];
    // The && chain keeps TypeInformation_fill from running unless both the parse and the
    // allocation succeeded. The hash is an output of the call that this test does not look at.
    EXPECT_TRUE(meta && info && TypeInformation_fill(meta.get(), info.get(), hash)) << text;
    return info;
  };
  Info point = info_of("!a{(type=Point,member=2,extensibility=final)i(name=x)d(name=y)");
  Info same = info_of("!a{(type=Point,member=2,extensibility=final)i(name=x)d(name=y)");
  Info other = info_of("!a{(type=Point,member=2,extensibility=final)i(name=x)f(name=y)");
  EXPECT_TRUE(TypeInformation_is_assignable(policy(), point.get(), same.get()));
  EXPECT_FALSE(TypeInformation_is_assignable(policy(), point.get(), other.get()));
  EXPECT_FALSE(TypeInformation_is_assignable(policy(), other.get(), point.get()));
  // A missing TypeInformation on either side gives false, so a caller cannot take absence for a
  // match.
  EXPECT_FALSE(TypeInformation_is_assignable(policy(), point.get(), nullptr));
  EXPECT_FALSE(TypeInformation_is_assignable(policy(), nullptr, point.get()));
}

}  // namespace
}  // namespace korvo::xtypes::test
