// The dynamic type support as an application sees it: its name, its own
// copy of the type, clones and deletion through the generic calls, bad
// metastrings.
#include <gtest/gtest.h>

#include <korvodds/typesupport.h>

#include <cstring>

#include "dynamicdata_test_util.h"

namespace {

using korvo::dyndata::test::DynamicDataTest;
using korvo::dyndata::test::LogCapture;

// Takes a dynamic type support through creation, a sample round trip, cloning and deletion. One
// test builds it from a type object, the other from that type's metastring, and both expect the
// name and type to match the source. The sample is serialized by the first support and decoded by
// its clone, which ties the two together through bytes alone.
const char *kIdl = "struct P { @key long id; string text; }; struct Q { long other; };";

TEST_F(DynamicDataTest, SupportKeepsItsOwnTypeAndName) {
  dds_DynamicType *t = from_idl(kIdl, "P");
  ASSERT_NE(t, nullptr);
  dds_DynamicTypeSupport *s = dds_DynamicTypeSupport_create_type_support(t);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(dds_DynamicTypeSupport_get_type_name(s), "P");
  EXPECT_TRUE(dds_TypeSupport_is_dynamic(&s->parent));
  // A different pointer means the support holds a copy, which is what lets the test delete t while
  // s stays in use.
  EXPECT_NE(dds_DynamicTypeSupport_get_dynamictype(s), t);
  ASSERT_EQ(dds_TypeSupport_set_name(&s->parent, "Other"), 0);
  // The generic rename does not reach this getter, which still answers with the name of the type.
  EXPECT_STREQ(dds_DynamicTypeSupport_get_type_name(s), "P");
  // The application's type goes; the support still makes and decodes samples.
  ASSERT_EQ(dds_DynamicTypeBuilderFactory_delete_type(types_, t), 0);
  dds_DynamicData *d = create(dds_DynamicTypeSupport_get_dynamictype(s));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dds_DynamicData_set_int32_value(d, id_of(d, "id"), 4), 0);
  uint64_t size = 0;
  void *bytes = dds_TypeSupport_serialize(&s->parent, d, &size);
  ASSERT_NE(bytes, nullptr);
  // A clone through the generic call is a whole dynamic support of its own.
  dds_TypeSupport *copy = dds_TypeSupport_clone(&s->parent);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(dds_TypeSupport_is_dynamic(copy));
  // The cast works only while parent is the first field of dds_DynamicTypeSupport, because the
  // generic clone returns the address of that field.
  auto *dcopy = reinterpret_cast<dds_DynamicTypeSupport *>(copy);
  EXPECT_NE(dcopy->dynamic_type, s->dynamic_type);
  EXPECT_NE(copy->meta, s->parent.meta);
  auto *back = static_cast<dds_DynamicData *>(dds_TypeSupport_deserialize(copy, bytes, uint32_t(size)));
  std::free(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(dds_DynamicData_equals(back, d));
  // The decoded sample is given back through the support that made it, so this has to come before
  // copy is deleted.
  dds_TypeSupport_free(copy, back);
  dds_TypeSupport_delete(copy);
  drop(d);
  EXPECT_EQ(dds_DynamicTypeSupport_delete_type_support(s), 0);
  LogCapture log;
  EXPECT_EQ(dds_DynamicTypeSupport_delete_type_support(nullptr), dds_RETCODE_BAD_PARAMETER);
  EXPECT_TRUE(log.has("DynamicTypeSupport Null pointer: support"));
}

TEST_F(DynamicDataTest, MetastringSupportsAndBadTexts) {
  dds_DynamicType *t = from_idl(kIdl, "P");
  ASSERT_NE(t, nullptr);
  dds_DynamicTypeSupport *s =
      dds_DynamicTypeSupport_create_type_support_with_metastring(dds_DynamicType_get_metastring(t));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(dds_DynamicTypeSupport_get_type_name(s), "P");
  EXPECT_TRUE(dds_DynamicType_equals(dds_DynamicTypeSupport_get_dynamictype(s), t));
  dds_DynamicTypeSupport_delete_type_support(s);
  LogCapture log;
  // Each text fails in its own way: the third, for example, announces one member and then ends
  // without it.
  for (const char *bad : {"", "!a", "!a{(type=X,member=1)", "hello", "!a{(type=P,member=1)q(name=x)"}) {
    EXPECT_EQ(dds_DynamicTypeSupport_create_type_support_with_metastring(bad), nullptr) << bad;
  }
  EXPECT_TRUE(log.has("DynamicTypeSupport Cannot parse metastring"));
  EXPECT_EQ(dds_DynamicTypeSupport_create_type_support_with_metastring(nullptr), nullptr);
}

}  // namespace
