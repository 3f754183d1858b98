// Which supports the first TypeInformation and TypeObject accessor calls
// create, counted from a clean process (this executable has no other test).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtin_types.h"
#include "builtin_types_init.h"

namespace korvo::builtin::test {
namespace {

// The TypeInformation closure: the type, what it reaches, nothing of the type objects.
const char *const kTypeInformationClosure[] = {
    "TypeInformation",
    "TypeIdentifierWithDependencies",
    "TypeIdentfierWithSize",
    "TypeIdentifier",
    "StringSTypeDefn",
    "StringLTypeDefn",
    "PlainSequenceSElemDefn",
    "PlainSequenceLElemDefn",
    "PlainArraySElemDefn",
    "PlainArrayLElemDefn",
    "PlainMapSTypeDefn",
    "PlainMapLTypeDefn",
    "PlainCollectionHeader",
    "StronglyConnectedComponentId",
    "TypeObjectHashId",
    "EquivalenceHash",
    "ExtendedTypeDefn",
    "EquivalenceKind",
    "CollectionElementFlag",
    "MemberFlag",
    "LBound",
    "SBound",
};

// Reached by no accessor of the library.
const char *const kNeverCreated[] = {
    "TypeIdentifierPair", "TypeIdentifierTypeObjectPair", "StronglyConnectedComponent", "TypeIdentiferKind",
    "PrimitiveTypeId",    "CommonBitmaskHeader",
};

std::string xtypes(const char *name) {
  return std::string("DDS_XTypes_") + name;
}

TEST(BuiltinTypesClosure, FirstCallsCreateTheirClosuresOnce) {
  ASSERT_EQ(builtin_types_created_count(), 0u);

  ASSERT_NE(DDS_XTypes_TypeInformationTypeSupport_get_instance(), nullptr);
  EXPECT_EQ(builtin_types_created_count(), 22u);
  for (const char *name : kTypeInformationClosure) EXPECT_TRUE(builtin_types_created(xtypes(name).c_str())) << name;
  EXPECT_FALSE(builtin_types_created("DDS_XTypes_TypeObject"));
  EXPECT_FALSE(builtin_types_created("DDS_XTypes_TypeKind"));

  dds_TypeSupport *type_object = DDS_XTypes_TypeObjectTypeSupport_get_instance();
  ASSERT_NE(type_object, nullptr);
  EXPECT_EQ(builtin_types_created_count(), 22u + 109u);
  for (const char *name : kNeverCreated) EXPECT_FALSE(builtin_types_created(xtypes(name).c_str())) << name;
  for (const char *name : {"TypeObject", "CompleteTypeObject", "MinimalBitmaskHeader", "AnnotationParameterValue",
                           "UnionCaseLabelSeq", "TypeKind", "BitBound", "NameHash", "QualifiedTypeName"})
    EXPECT_TRUE(builtin_types_created(xtypes(name).c_str())) << name;

  // Later calls create nothing more and answer the same support.
  EXPECT_EQ(DDS_XTypes_TypeObjectTypeSupport_get_instance(), type_object);
  EXPECT_EQ(builtin_types_created_count(), 131u);
  EXPECT_FALSE(builtin_types_created("DDS_Duration_t"));
}

}  // namespace
}  // namespace korvo::builtin::test
