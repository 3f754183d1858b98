// Helpers of the dynamic-data tests: types from IDL text, a fresh pair of
// factories per test, and the library logger captured.
#pragma once

#include <gtest/gtest.h>

#include <korvodds/dynamicdata.h>
#include <korvodds/dynamictype.h>
#include <korvodds/dynamictypesupport.h>

#include <string>

#include "dds/xtypes/dynamictype/dynamictype_test_util.h"

namespace korvo::dyndata::test {

using korvo::dyntype::test::LogCapture;

// Every test starts and ends without factories, so what it leaves behind is
// freed and LeakSanitizer sees what a call failed to free.
class DynamicDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dds_DynamicDataFactory_delete_instance();
    dds_DynamicTypeBuilderFactory_delete_instance();
    types_ = dds_DynamicTypeBuilderFactory_get_instance();
    data_ = dds_DynamicDataFactory_get_instance();
    ASSERT_NE(types_, nullptr);
    ASSERT_NE(data_, nullptr);
  }
  void TearDown() override {
    dds_DynamicDataFactory_delete_instance();
    dds_DynamicTypeBuilderFactory_delete_instance();
  }

  // The type named `name` of an IDL text, built (null on failure).
  dds_DynamicType *from_idl(const char *idl, const char *name) {
    dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type_w_document(types_, idl, name, nullptr);
    if (b == nullptr) return nullptr;
    dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
    DynamicTypeBuilder_delete(b);
    return t;
  }
  dds_DynamicData *create(dds_DynamicType *type) { return dds_DynamicDataFactory_create_data(data_, type); }
  void drop(dds_DynamicData *d) { dds_DynamicDataFactory_delete_data(data_, d); }
  uint32_t id_of(dds_DynamicData *d, const char *name) { return dds_DynamicData_get_member_id_by_name(d, name); }

  dds_DynamicTypeBuilderFactory *types_ = nullptr;
  dds_DynamicDataFactory *data_ = nullptr;
};

}  // namespace korvo::dyndata::test
