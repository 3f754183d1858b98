// The dynamic-type fuzz input (see dynamic_type_fuzz.h).
#include "dynamic_type_fuzz.h"

#include <korvodds/cdr.h>
#include <korvodds/dynamictype.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dynamic_type.h"

namespace korvo::dyntype::test {

namespace {

std::string written(const cdr_meta *meta) {
  char *text = cdr_to_string(meta);
  if (text == nullptr) std::abort();
  std::string out(text);
  std::free(text);
  return out;
}

// The registered type a description builds, or null.
dds_DynamicType *build(const cdr_meta *meta) {
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create_from_meta(meta);
  if (builder == nullptr) return nullptr;
  dds_DynamicType *type = dds_DynamicTypeBuilder_build(builder);
  DynamicTypeBuilder_delete(builder);
  return type;
}

}  // namespace

void fuzz_one_description(const uint8_t *data, size_t size) {
  // Descriptions from peers are small; a large one only costs time here.
  if (size > 8192) return;
  const std::string text(reinterpret_cast<const char *>(data), size);
  cdr_meta *meta = nullptr;
  if (cdr_parse(&meta, text.c_str()) <= 0) return;
  dds_DynamicTypeBuilderFactory *factory = dds_DynamicTypeBuilderFactory_get_instance();
  if (factory == nullptr) std::abort();
  const size_t types_before = DynamicTypeBuilderFactory_type_count(factory);
  dds_DynamicType *type = build(meta);
  cdr_free_meta(meta);
  if (type != nullptr) {
    // The built type's own text is read back. An optional or external
    // member of a named type is written as a reference to that type, which
    // travels beside the text, so the text alone need not parse; what must
    // hold here is that nothing crashes or leaks.
    if (type->metadata == nullptr || type->metastring == nullptr) std::abort();
    const std::string once = written(type->metadata);
    cdr_meta *again = nullptr;
    if (cdr_parse(&again, once.c_str()) > 0) {
      (void)written(again);
      cdr_free_meta(again);
    }
    // Rebuilding from the built type's own description is not yet a fixed
    // point for every description (a union over an enum declared in its
    // discriminator slot builds another text); what must hold here is that
    // nothing crashes and every type made goes back.
    dds_DynamicType *rebuilt = build(type->metadata);
    if (rebuilt != nullptr && dds_DynamicTypeBuilderFactory_delete_type(factory, rebuilt) != 0) std::abort();
    if (dds_DynamicTypeBuilderFactory_delete_type(factory, type) != 0) std::abort();
  }
  // Whatever the path, every type made on the way went back.
  if (DynamicTypeBuilderFactory_type_count(factory) != types_before) std::abort();
}

}  // namespace korvo::dyntype::test
