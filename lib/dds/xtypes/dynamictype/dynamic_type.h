// The records behind the dynamic-type interface and the calls the library
// itself uses (dynamic data, dynamic type supports, XML types read them).
//
// Ownership: a type or builder owns its descriptor and its members; a member
// owns its descriptor and snippet. Every type a descriptor references is a
// copy of its own in the factory's list of types, given back when the
// descriptor is released. Types are immutable once built, apart from the
// snippets of referenced types, written on first use.
//
// Threads: the factory's two lists are each guarded by their own mutex and
// no call holds both; no list lock is held while a type or builder is
// deleted (deleting a member gives its type back to the factory).
#pragma once

#include <korvodds/cdr.h>
#include <korvodds/dynamictype.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// Members by index (slot n holds the member of index n, or null for an index
// not given yet), by name and by id; the maps never own, the holder does.
struct MemberList {
  std::vector<dds_DynamicTypeMember *> slots;
  std::unordered_map<std::string, dds_DynamicTypeMember *> by_name;
  std::unordered_map<uint32_t, dds_DynamicTypeMember *> by_id;
};

// What a builder and a type share, so the calls that read a descriptor and a
// member list take either.
struct TypeShape {
  dds_TypeDescriptor *descriptor = nullptr;
  MemberList *members = nullptr;  // structures, unions, enumerations, bitmasks only
};

struct dds_DynamicTypeBuilder : TypeShape {};

struct dds_DynamicType : TypeShape {
  char *snippet = nullptr;     // the description without "!a", written once
  char *metastring = nullptr;  // "!a" + snippet
  cdr_meta *metadata = nullptr;
  // The metadata's bound slots carry an enumerator value or a flag position
  // from the description the type was made for (a member's type).
  bool literal_from_description = false;
};

struct dds_DynamicTypeMember {
  dds_MemberDescriptor *descriptor = nullptr;
  bool bitmask_flag = false;  // a flag of a bitmask: its index is its bit position
  bool enumerator = false;    // an enumerator of an enumeration
  char *snippet = nullptr;
  const cdr_meta *owner_record = nullptr;   // the record of the type that holds the member
  const cdr_meta *member_record = nullptr;  // the member's own record
};

// ---- Descriptors ------------------------------------------------------------

// Release what the descriptor owns (no zeroing) / and free it. Null ignored.
void TypeDescriptor_fini(dds_TypeDescriptor *descriptor);
void MemberDescriptor_fini(dds_MemberDescriptor *descriptor);
void TypeDescriptor_delete(dds_TypeDescriptor *descriptor);
void MemberDescriptor_delete(dds_MemberDescriptor *descriptor);
// Fill a zeroed descriptor from a laid-out description's record; false
// (logged, nothing kept) on failure.
bool TypeDescriptor_fill_with_meta(dds_TypeDescriptor *descriptor, const cdr_meta *meta);
bool MemberDescriptor_fill_with_meta(dds_MemberDescriptor *descriptor, const cdr_meta *meta, uint32_t index);

// ---- Types and members --------------------------------------------------------

// A type (not built: no snippet, no metadata) with a copy of the shape's
// descriptor and members; null (logged) on failure.
dds_DynamicType *DynamicType_create_from_builder(const TypeShape *source);
// Builds a type from a builder; not registered with the factory.
dds_DynamicType *DynamicTypeBuilder_build(const dds_DynamicTypeBuilder *builder);
// A deep copy of a built type, not registered; null on failure.
dds_DynamicType *DynamicType_clone(const dds_DynamicType *type);
// Deletes a type (not in the factory's list any more, or never). Null ignored.
void DynamicType_delete(dds_DynamicType *type);
// Writes the snippet when the type has none yet. False on failure.
bool DynamicType_create_metastring_snippet(dds_DynamicType *type);
bool DynamicTypeMember_create_metastring_snippet(dds_DynamicTypeMember *member);
// Links the members of a built type to their records of its metadata.
void DynamicType_build_members(dds_DynamicType *type);

// An enumerator's value: from the description the member was made from, else
// the integer its default value gives, else its index.
int64_t DynamicTypeMember_enumerator_value(const dds_DynamicTypeMember *member);
// A bitmask flag's bit position: from the description, else its index.
uint32_t DynamicTypeMember_flag_position(const dds_DynamicTypeMember *member);

dds_DynamicTypeMember *DynamicTypeMember_create(const dds_MemberDescriptor *descriptor);
dds_DynamicTypeMember *DynamicTypeMember_clone(const dds_DynamicTypeMember *member);
// Replaces the destination's descriptor with a copy of the source's.
dds_ReturnCode_t DynamicTypeMember_copy_from(dds_DynamicTypeMember *destination, const dds_DynamicTypeMember *source);
void DynamicTypeMember_delete(dds_DynamicTypeMember *member);

// ---- Builders and factory -------------------------------------------------------

// A builder from a descriptor, registered nowhere; null (logged) on failure.
dds_DynamicTypeBuilder *DynamicTypeBuilder_create(const dds_TypeDescriptor *descriptor);
// The factory when it exists, never creating it: release paths that may run
// while the library unloads use this one.
dds_DynamicTypeBuilderFactory *DynamicTypeBuilderFactory_get_current();
bool DynamicTypeBuilderFactory_add_type(dds_DynamicTypeBuilderFactory *factory, dds_DynamicType *type);
bool DynamicTypeBuilderFactory_remove_type(dds_DynamicTypeBuilderFactory *factory, dds_DynamicType *type);
bool DynamicTypeBuilderFactory_add_builder(dds_DynamicTypeBuilderFactory *factory, dds_DynamicTypeBuilder *builder);
bool DynamicTypeBuilderFactory_remove_builder(dds_DynamicTypeBuilderFactory *factory, dds_DynamicTypeBuilder *builder);
// The number of builders and types in the factory's lists.
size_t DynamicTypeBuilderFactory_builder_count(dds_DynamicTypeBuilderFactory *factory);
size_t DynamicTypeBuilderFactory_type_count(dds_DynamicTypeBuilderFactory *factory);
// Builds the builder and registers the type; null (logged) on failure.
dds_DynamicType *DynamicTypeBuilderFactory_build_registered(dds_DynamicTypeBuilder *builder);
// Registers a builder the factory made, deleting it when that fails.
dds_DynamicTypeBuilder *DynamicTypeBuilderFactory_register_builder(dds_DynamicTypeBuilderFactory *factory,
                                                                   dds_DynamicTypeBuilder *builder);
