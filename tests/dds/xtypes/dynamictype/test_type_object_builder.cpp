// Builders from complete type objects: the kinds taken, the descriptor
// values, members of primitive, string and collection types, refusals.
#include "dynamictype_test_util.h"
#include <korvodds/cdr_sample.h>

#include "typeobject.h"

namespace korvo::dyntype::test {
namespace {

// A type object made by the library from a metastring.
class TypeObject {
 public:
  // Parses the text and converts it to the form chosen by ek, complete or minimal. A constructor
  // cannot use the fatal assertions, which return from the function, so a failure is only recorded
  // and get() may then give null.
  TypeObject(const char *text, uint8_t ek) {
    EXPECT_GT(cdr_parse(&meta_, text), 0) << text;
    if (meta_ != nullptr) object_ = korvo::xtypes::TypeObject_create_from_cdr_meta(meta_, ek);
    EXPECT_NE(object_, nullptr) << text;
  }
  ~TypeObject() {
    // The object is freed by the description of type objects themselves, not by the one parsed
    // from the text, which describes the type under test.
    if (object_ != nullptr) cdr_free(korvo::xtypes::type_object_meta(), object_);
    cdr_free_meta(meta_);
  }
  // Both pointers are freed in the destructor, so a copy would free them twice.
  TypeObject(const TypeObject &) = delete;
  TypeObject &operator=(const TypeObject &) = delete;
  const void *get() const { return object_; }

 private:
  cdr_meta *meta_ = nullptr;
  // Untyped here; its layout is known only through type_object_meta().
  void *object_ = nullptr;
};

using TypeObjectBuilder = DynamicTypeTest;

TEST_F(TypeObjectBuilder, CompleteTypesBuildTheSameDescription) {
  const char *const rows[] = {
      "!a{(type=P,member=9,extensibility=appendable)i(name=x,key)d(name=y)'(name=s,maximum=12)'(name=u)"
      "<(name=q,maximum=5)s()[(name=a,dimension=2*3)B()W(name=w)i(name=o,optional)<(name=l)'(maximum=4)",
      "!a{(type=M::Q,member=2,extensibility=mutable)L(name=a,id=7,try_construct=trim)z(name=b,must_understand)",
      "!au(type=U,member=3,discriminator_type=s)i(name=a,discriminator_value=1,discriminator_value=2)"
      "d(name=b,discriminator_value=3)'(name=c,discriminator_value=default)",
      "!a<(maximum=10)i()",
      "!a[(dimension=4)d()",
  };
  // Each row makes a full round: text, description, type object, builder, built type and text
  // again. Between them the rows cover keys, optional members, explicit ids, several labels and a
  // default case, as well as a bare sequence and array.
  for (const char *text : rows) {
    SCOPED_TRACE(text);
    TypeObject object(text, korvo::xtypes::EK_COMPLETE);
    dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type_with_type_object(factory_, object.get());
    ASSERT_NE(b, nullptr);
    dds_DynamicType *t = dds_DynamicTypeBuilder_build(b);
    ASSERT_NE(t, nullptr);
    // The rows leave out details that the build writes, such as default ids, so both sides are
    // normalised before they are compared.
    EXPECT_EQ(normalised(t->metastring), normalised(text));
  }
}

TEST_F(TypeObjectBuilder, DescriptorValues) {
  TypeObject point("!a{(type=Point,member=1,extensibility=appendable,nested)i(name=x)", korvo::xtypes::EK_COMPLETE);
  dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_type_with_type_object(factory_, point.get());
  ASSERT_NE(b, nullptr);
  // The values are read straight from the builder's descriptor, so they must be right before any
  // build.
  EXPECT_STREQ(b->descriptor->name, "Point");
  EXPECT_EQ(b->descriptor->extensibility_kind, dds_APPENDABLE_EXTENSIBILITY);
  EXPECT_TRUE(b->descriptor->is_nested);
  TypeObject seq("!a<(maximum=10)i()", korvo::xtypes::EK_COMPLETE);
  dds_DynamicTypeBuilder *s = dds_DynamicTypeBuilderFactory_create_type_with_type_object(factory_, seq.get());
  ASSERT_NE(s, nullptr);
  // A sequence has exactly one bound; its maximum of 10 is at position 0.
  ASSERT_EQ(dds_UnsignedLongSeq_length(s->descriptor->bound), 1u);
  EXPECT_EQ(dds_UnsignedLongSeq_get(s->descriptor->bound, 0), 10u);
  EXPECT_EQ(dds_DynamicType_get_kind(s->descriptor->element_type), TK_INT32);
}

TEST_F(TypeObjectBuilder, Refusals) {
  struct Row {
    const char *text;
    uint8_t ek;
    // Text the log must contain, since a null result alone would not tell the refusals apart.
    const char *message;
  } rows[] = {
      {"!a{(type=P,member=1)i(name=x)", korvo::xtypes::EK_MINIMAL,
       "DynamicType Failed to create type builder: Minimal TypeObject is not supported"},
      {"!aa(type=A,member=1)i()", korvo::xtypes::EK_COMPLETE,
       "DynamicType Failed to create type builder: Unsupported TypeKind"},
      {"!ae(type=E,member=2,bit_bound=32)z(name=R,value=0)z(name=G,value=5)", korvo::xtypes::EK_COMPLETE,
       "DynamicType Failed to create type builder: Unsupported TypeKind"},
      {"!a{(type=H,member=2)i(name=n){(type=In,member=1,name=inner)i(name=v)", korvo::xtypes::EK_COMPLETE,
       "DynamicType Failed to create type builder: Member type known only by reference"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    // A new capture for each row keeps an earlier message from satisfying a later one: the second
    // and third rows expect the same text.
    LogCapture log;
    // The type object itself must be made without failure, so the null result below comes from the
    // builder's refusal.
    TypeObject object(row.text, row.ek);
    EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_with_type_object(factory_, object.get()), nullptr);
    EXPECT_TRUE(log.has(row.message)) << log.text();
  }
  LogCapture log;
  EXPECT_EQ(dds_DynamicTypeBuilderFactory_create_type_with_type_object(factory_, nullptr), nullptr);
  EXPECT_TRUE(log.has("DynamicType Null pointer: type"));
}

}  // namespace
}  // namespace korvo::dyntype::test
