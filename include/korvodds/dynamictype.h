/* Dynamic types: types described, built and inspected at run time through
 * type and member descriptors, builders and the process-wide builder factory.
 *
 * Ownership: every DynamicType and every DynamicTypeBuilder the factory hands
 * out stays in the factory's lists until it is given back
 * (dds_DynamicTypeBuilderFactory_delete_type, DynamicTypeBuilder_delete) or
 * the factory is deleted. A descriptor owns its bound, labels and default
 * value, and holds each referenced type as a copy of its own registered with
 * the factory; releasing the descriptor gives those copies back.
 *
 * Threads: any thread may call these functions; the factory's lists are
 * locked. One builder, type or descriptor must not be changed by two threads
 * at once. */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <korvodds/dcps_seq.h>
#include <korvodds/dds_basic.h>
#include <korvodds/export.h>
#include <korvodds/xtypes.h>

KORVO_BEGIN_DECLS

struct cdr_meta;

typedef struct dds_DynamicType dds_DynamicType;
typedef struct dds_DynamicTypeMember dds_DynamicTypeMember;
typedef struct dds_DynamicTypeBuilder dds_DynamicTypeBuilder;
typedef struct dds_DynamicTypeBuilderFactory dds_DynamicTypeBuilderFactory;

/* The member id member-id getters answer when there is no member. */
#define dds_MEMBER_ID_INVALID 0x1FFFFFFFu

/* Extensibility kinds and try-construct kinds. */
enum { dds_FINAL_EXTENSIBILITY = 0, dds_APPENDABLE_EXTENSIBILITY = 1, dds_MUTABLE_EXTENSIBILITY = 2 };
enum { dds_USE_DEFAULT_TRY_CONSTRUCT = 0, dds_DISCARD_TRY_CONSTRUCT = 1, dds_TRIM_TRY_CONSTRUCT = 2 };

/* What a type is. Zeroed storage is an empty descriptor. */
typedef struct dds_TypeDescriptor {
  uint8_t kind;                        /* TK_* */
  char name[256];                      /* zero-terminated, at most 255 characters */
  dds_DynamicType *base_type;          /* base of a structure; related type of an alias */
  dds_DynamicType *discriminator_type; /* discriminator of a union */
  dds_UnsignedLongSeq *bound;          /* owned: string/sequence maximum, array extents, bit bound */
  dds_DynamicType *element_type;       /* element of a sequence or array */
  uint32_t extensibility_kind;         /* dds_*_EXTENSIBILITY */
  bool is_nested;
} dds_TypeDescriptor;

/* One member of a structure, union, enumeration or bitmask. Zeroed storage is
 * an empty descriptor. */
typedef struct dds_MemberDescriptor {
  char name[256];
  uint32_t id;
  dds_DynamicType *type;
  char *default_value;         /* owned, or null; for an enumerator its value as text */
  uint32_t index;              /* position in its type; a bitmask flag's bit position */
  dds_LongSeq *label;          /* owned union case labels, or null */
  uint32_t try_construct_kind; /* dds_*_TRY_CONSTRUCT */
  bool is_key;
  bool is_optional;
  bool is_must_understand;
  bool is_default_label;
  bool is_shared; /* held apart from its owner (@external) */
} dds_MemberDescriptor;

/* ---- Descriptors ----------------------------------------------------------
 * is_consistent / equals: false for null arguments (logged).
 * copy_from: overwrites the destination without releasing it, so it must be
 *   empty (zeroed) or finalized; referenced types are cloned into the
 *   factory. 0 OK, 1 out of memory (nothing left in the destination),
 *   3 null argument.
 * finalize: releases what the descriptor owns and zeroes it; 0, 3 for null. */
KORVO_API bool dds_TypeDescriptor_is_consistent(const dds_TypeDescriptor *self);
KORVO_API bool dds_MemberDescriptor_is_consistent(const dds_MemberDescriptor *self);
KORVO_API bool dds_TypeDescriptor_equals(const dds_TypeDescriptor *self, const dds_TypeDescriptor *other);
KORVO_API bool dds_MemberDescriptor_equals(const dds_MemberDescriptor *self, const dds_MemberDescriptor *other);
KORVO_API dds_ReturnCode_t dds_TypeDescriptor_copy_from(dds_TypeDescriptor *self, const dds_TypeDescriptor *other);
KORVO_API dds_ReturnCode_t dds_MemberDescriptor_copy_from(dds_MemberDescriptor *self,
                                                          const dds_MemberDescriptor *other);
KORVO_API dds_ReturnCode_t dds_TypeDescriptor_finalize(dds_TypeDescriptor *self);
KORVO_API dds_ReturnCode_t dds_MemberDescriptor_finalize(dds_MemberDescriptor *self);

/* ---- Dynamic types ----------------------------------------------------------
 * get_kind: TK_NONE on failure. get_name: a reference into the type, null on
 * failure. get_member_count: slots of a structure's or union's member list
 * (a union's discriminator included), 0 otherwise.
 * get_descriptor: a copy into `descriptor`, which must be empty or finalized
 * (see copy_from); 3 for a null destination.
 * Member lookups fill the caller's member (its previous copy released):
 * 0 found, 3 not found, not a structure or union, or a null argument. */
KORVO_API uint8_t dds_DynamicType_get_kind(const dds_DynamicType *self);
KORVO_API const char *dds_DynamicType_get_name(const dds_DynamicType *self);
KORVO_API uint32_t dds_DynamicType_get_member_count(const dds_DynamicType *self);
KORVO_API dds_ReturnCode_t dds_DynamicType_get_descriptor(const dds_DynamicType *self, dds_TypeDescriptor *descriptor);
KORVO_API dds_ReturnCode_t dds_DynamicType_get_member(const dds_DynamicType *self, dds_DynamicTypeMember *member,
                                                      uint32_t id);
KORVO_API dds_ReturnCode_t dds_DynamicType_get_member_by_name(const dds_DynamicType *self,
                                                              dds_DynamicTypeMember *member, const char *name);
KORVO_API dds_ReturnCode_t dds_DynamicType_get_member_by_index(const dds_DynamicType *self,
                                                               dds_DynamicTypeMember *member, uint32_t index);
/* Same name, kind, descriptor and members slot by slot. */
KORVO_API bool dds_DynamicType_equals(const dds_DynamicType *self, const dds_DynamicType *other);
/* The type's metastring ("!a" and its description), owned by the type; null
 * for null. */
KORVO_API const char *dds_DynamicType_get_metastring(const dds_DynamicType *self);

/* Members for applications: alloc gives an empty member to receive copies;
 * free releases its descriptor and the member (null is logged and ignored). */
KORVO_API dds_DynamicTypeMember *dds_DynamicTypeMember_alloc(void);
KORVO_API void dds_DynamicTypeMember_free(dds_DynamicTypeMember *self);
/* dds_MEMBER_ID_INVALID / null / 3 when the member has no descriptor. */
KORVO_API uint32_t dds_DynamicTypeMember_get_id(const dds_DynamicTypeMember *self);
KORVO_API const char *dds_DynamicTypeMember_get_name(const dds_DynamicTypeMember *self);
KORVO_API dds_ReturnCode_t dds_DynamicTypeMember_get_descriptor(const dds_DynamicTypeMember *self,
                                                                dds_MemberDescriptor *descriptor);
KORVO_API bool dds_DynamicTypeMember_equals(const dds_DynamicTypeMember *self, const dds_DynamicTypeMember *other);

/* ---- Builder factory ---------------------------------------------------------
 * get_instance: the process-wide factory, made on first use; null when it
 * cannot be made (a later call tries again).
 * delete_instance: deletes the factory with every builder and type left in
 * it; answers 0. Only the library's unload hook calls it (after the dynamic
 * data factory is gone); no other thread may use the factory meanwhile. The
 * next get_instance makes a new, empty factory.
 * The creation calls answer a new builder in the factory's list, or null
 * (logged). get_primitive_type answers a new type per call for TK_BOOLEAN to
 * TK_FLOAT64, TK_INT8, TK_UINT8, TK_CHAR8 and TK_CHAR16.
 * create_string_type: 0xFFFFFFFF makes an unbounded string.
 * delete_type: 0 deleted (also for a null type), 3 unknown type or null
 * factory. */
KORVO_API dds_DynamicTypeBuilderFactory *dds_DynamicTypeBuilderFactory_get_instance(void);
KORVO_API dds_ReturnCode_t dds_DynamicTypeBuilderFactory_delete_instance(void);
KORVO_API dds_DynamicType *dds_DynamicTypeBuilderFactory_get_primitive_type(dds_DynamicTypeBuilderFactory *self,
                                                                            uint8_t kind);
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type(dds_DynamicTypeBuilderFactory *self,
                                                                            const dds_TypeDescriptor *descriptor);
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_copy(dds_DynamicTypeBuilderFactory *self,
                                                                                 const dds_DynamicType *type);
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_string_type(dds_DynamicTypeBuilderFactory *self,
                                                                                   uint32_t bound);
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_wstring_type(dds_DynamicTypeBuilderFactory *self,
                                                                                    uint32_t bound);
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_sequence_type(
    dds_DynamicTypeBuilderFactory *self, const dds_DynamicType *element_type, uint32_t bound);
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_array_type(dds_DynamicTypeBuilderFactory *self,
                                                                                  const dds_DynamicType *element_type,
                                                                                  const dds_UnsignedLongSeq *bound);
KORVO_API dds_ReturnCode_t dds_DynamicTypeBuilderFactory_delete_type(dds_DynamicTypeBuilderFactory *self,
                                                                     dds_DynamicType *type);

/* A builder for the type named `type_name` ("Point", "::Point" or
 * "M::Point"; a name not starting with ':' is taken from the root) of an
 * IDL file or IDL text; include_paths may be null. Null on failure (logged):
 * the IDL does not parse, no such type, or the type cannot be described. */
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_w_uri(dds_DynamicTypeBuilderFactory *self,
                                                                                  const char *document_uri,
                                                                                  const char *type_name,
                                                                                  const dds_StringSeq *include_paths);
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_w_document(
    dds_DynamicTypeBuilderFactory *self, const char *document, const char *type_name,
    const dds_StringSeq *include_paths);
/* A builder from a complete TypeObject sample (the generated XTypes type):
 * structures, unions, sequences and arrays whose members are primitives,
 * strings, or plain sequences and arrays of those. Null (logged) for a
 * minimal type object, another kind, or a member known only by hash. */
KORVO_API dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_with_type_object(
    dds_DynamicTypeBuilderFactory *self, const void *type_object);

/* ---- Builders ----------------------------------------------------------------
 * add_member: 0 added, 1 refused (no member list, duplicate id or name,
 * empty name, a bitmask flag that is not boolean or not below the bit
 * bound, no memory), 3 null argument or a descriptor without type.
 * build: a new type in the factory's list, or null; the builder stays
 * usable. The getters and lookups behave as the DynamicType ones. */
KORVO_API dds_ReturnCode_t dds_DynamicTypeBuilder_add_member(dds_DynamicTypeBuilder *self,
                                                             const dds_MemberDescriptor *descriptor);
KORVO_API dds_DynamicType *dds_DynamicTypeBuilder_build(dds_DynamicTypeBuilder *self);
KORVO_API uint8_t dds_DynamicTypeBuilder_get_kind(const dds_DynamicTypeBuilder *self);
KORVO_API const char *dds_DynamicTypeBuilder_get_name(const dds_DynamicTypeBuilder *self);
KORVO_API uint32_t dds_DynamicTypeBuilder_get_member_count(const dds_DynamicTypeBuilder *self);
KORVO_API dds_ReturnCode_t dds_DynamicTypeBuilder_get_member(const dds_DynamicTypeBuilder *self,
                                                             dds_DynamicTypeMember *member, uint32_t id);
KORVO_API dds_ReturnCode_t dds_DynamicTypeBuilder_get_member_by_name(const dds_DynamicTypeBuilder *self,
                                                                     dds_DynamicTypeMember *member, const char *name);
KORVO_API dds_ReturnCode_t dds_DynamicTypeBuilder_get_member_by_index(const dds_DynamicTypeBuilder *self,
                                                                      dds_DynamicTypeMember *member, uint32_t index);
KORVO_API bool dds_DynamicTypeBuilder_equals(const dds_DynamicTypeBuilder *self, const dds_DynamicType *other);
/* Deletes a builder with everything it holds and takes it out of the
 * factory's list when it is there. Null is ignored. */
KORVO_API void DynamicTypeBuilder_delete(dds_DynamicTypeBuilder *self);
/* A builder with all members from a laid-out description's record (not in the
 * factory's list: the caller deletes it), or null (logged). */
KORVO_API dds_DynamicTypeBuilder *DynamicTypeBuilder_create_from_meta(const struct cdr_meta *meta);

KORVO_END_DECLS
