// The builder factory (process-wide owner of every dynamic type and builder),
// builders, their members, and builders made from type descriptions.
//
// The factory is made on first use under a one-byte spin flag; each of its
// two lists has its own mutex and no call holds both. Nothing is deleted
// while a list lock is held: deleting a type gives its members' types back to
// the factory, which takes the types lock again.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cdr_record.h"
#include "dynamic_type_internal.h"
#include "typeobject.h"

using namespace korvo::dyntype;

// Both sets hold plain pointers that the factory owns. Its destructor frees only the sets, so
// delete_instance has to delete the builders and types they point to before it deletes the
// factory.
struct dds_DynamicTypeBuilderFactory {
  std::mutex builders_lock;
  std::unordered_set<dds_DynamicTypeBuilder *> builders;  // guarded by builders_lock
  std::mutex types_lock;
  std::unordered_set<dds_DynamicType *> types;  // guarded by types_lock
};

namespace {

// Null before the first get_instance and again after delete_instance. The other factory functions
// read it without the spin flag.
std::atomic<dds_DynamicTypeBuilderFactory *> dt_factory{nullptr};
// 0 is free and 1 is taken. Only get_instance takes it, so that two first callers cannot each make
// a factory.
std::atomic<uint8_t> dt_factory_lock{0};

// The log is made ready before the allocation. When that fails no factory is made and the caller
// gets null.
dds_DynamicTypeBuilderFactory *factory_create() {
  if (KORVODDS_LOG == nullptr && !logger_init()) return nullptr;
  auto *factory = new (std::nothrow) dds_DynamicTypeBuilderFactory;
  if (factory == nullptr) DT_OUT_OF_MEMORY();
  return factory;
}

// Frees a builder without touching the factory's list, so it suits builders that were never
// registered and the walk in delete_instance. A registered builder must first leave the list, as
// DynamicTypeBuilder_delete sees to. Slots may be null where indices left gaps, and those nulls
// are handed to DynamicTypeMember_delete as well.
void builder_delete(dds_DynamicTypeBuilder *builder) {
  if (builder == nullptr) return;
  TypeDescriptor_delete(builder->descriptor);
  if (builder->members != nullptr) {
    for (dds_DynamicTypeMember *m : builder->members->slots) DynamicTypeMember_delete(m);
    delete builder->members;
  }
  delete builder;
}

// Records being turned into builders on this thread, outermost first: a
// record met again is a type that contains itself, which no snippet can
// write out, and the depth is bounded by the description's nesting.
thread_local std::vector<const cdr_meta *> expanding;

// Scope guard that keeps `expanding` a stack: it pushes the record on entry and pops it on scope
// exit. Two sibling members of the same type both expand, because the first has been popped before
// the second starts; only a record still open further out is refused.
class Expanding {
 public:
  explicit Expanding(const cdr_meta *record) {
    // With A holding a B that holds an A, the stack is [A, B] when A comes up again, so the third
    // guard does not enter.
    if (expanding.size() >= kMaxNesting || std::find(expanding.begin(), expanding.end(), record) != expanding.end()) {
      return;
    }
    // A failed push leaves entered_ false, so the caller gives up just as it does for a type that
    // contains itself.
    try {
      expanding.push_back(record);
      entered_ = true;
    } catch (const std::bad_alloc &) {
    }
  }
  ~Expanding() {
    // Pops only what this guard pushed. A guard that did not enter would otherwise remove the
    // record of an outer one.
    if (entered_) expanding.pop_back();
  }
  Expanding(const Expanding &) = delete;
  Expanding &operator=(const Expanding &) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// Places a new member at its index (appended for a bitmask flag) and enters
// it in both maps; false when memory runs out (the member is then not kept).
bool place_member(dds_DynamicTypeBuilder *self, dds_DynamicTypeMember *member) {
  MemberList *list = self->members;
  const dds_MemberDescriptor *d = member->descriptor;
  try {
    list->by_id.reserve(list->by_id.size() + 1);
    list->by_name.reserve(list->by_name.size() + 1);
    if (self->descriptor->kind == TK_BITMASK) {
      // A flag is found by its id, the bit position, so its slot is simply the next one and the
      // descriptor's index plays no part in the placing.
      member->bitmask_flag = true;
      list->slots.push_back(member);
    } else {
      member->enumerator = self->descriptor->kind == TK_ENUM;
      const size_t n = d->index;
      if (n < list->slots.size()) {
        // An occupied index is not an error: the newcomer takes the slot over. The old id and name
        // leave the maps before the delete, since both keys are read from the old member's
        // descriptor.
        dds_DynamicTypeMember *old = list->slots[n];
        if (old != nullptr) {
          DT_LOG(GLOG_LEVEL_WARN,
                 "Dynamic type '%s' already has a member with index '%u' and it will be replaced with the new one.",
                 self->descriptor->name, d->index);
          list->by_id.erase(old->descriptor->id);
          list->by_name.erase(old->descriptor->name);
          DynamicTypeMember_delete(old);
        }
        list->slots[n] = member;
      } else {
        // An index past the end leaves null gaps. Index 5 in a list of 2 slots makes it 6 long
        // with slots 2 to 4 null, which is why walks over the slots test for null.
        list->slots.resize(n + 1, nullptr);
        list->slots[n] = member;
      }
    }
    list->by_id.emplace(d->id, member);
    list->by_name.emplace(d->name, member);
  } catch (const std::bad_alloc &) {
    DT_OUT_OF_MEMORY();
    return false;
  }
  return true;
}

// The largest index among the builder's members plus one, 0 without members.
uint32_t next_index(const dds_DynamicTypeBuilder *builder) {
  uint32_t next = 0;
  if (builder->members == nullptr) return 0;
  for (const dds_DynamicTypeMember *m : builder->members->slots) {
    if (m != nullptr) next = std::max(next, m->descriptor->index + 1);
  }
  return next;
}

// The factory's creation step: a builder from a temporary descriptor,
// registered in the list of builders.
dds_DynamicTypeBuilder *create_registered(dds_DynamicTypeBuilderFactory *factory,
                                          const dds_TypeDescriptor *descriptor) {
  // The builder keeps its own copy of the descriptor, so callers can finish their temporary one
  // right after this returns, whether it succeeded or not.
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create(descriptor);
  return builder != nullptr ? DynamicTypeBuilderFactory_register_builder(factory, builder) : nullptr;
}

// Every value from TK_BOOLEAN to TK_FLOAT64 passes, so the range test relies on no other sort of
// kind having a constant between those two.
bool primitive_kind(uint8_t kind) {
  return (kind >= TK_BOOLEAN && kind <= TK_FLOAT64) || kind == TK_INT8 || kind == TK_UINT8 || kind == TK_CHAR8 ||
         kind == TK_CHAR16;
}

// With `unbounded_empty`, a bound of 0xFFFFFFFF is written as an empty bound sequence; any other
// bound becomes its single entry. So create_string_type with 0xFFFFFFFF stores no bound, while
// create_wstring_type stores the number itself, and 10 is stored as one entry by both.
dds_DynamicTypeBuilder *string_builder(dds_DynamicTypeBuilderFactory *self, uint8_t kind, uint32_t bound,
                                       bool unbounded_empty) {
  if (self == nullptr) {
    DT_NULL("self");
    return nullptr;
  }
  dds_TypeDescriptor d{};
  d.kind = kind;
  d.bound = dds_UnsignedLongSeq_create(1);
  // The unbounded case is tested first so that the add is skipped for it. An add that returns 0
  // has failed and ends in the same out-of-memory path as a missing sequence.
  if (d.bound == nullptr ||
      (!(unbounded_empty && bound == 0xFFFFFFFFu) && dds_UnsignedLongSeq_add(d.bound, bound) == 0)) {
    DT_OUT_OF_MEMORY();
    TypeDescriptor_fini(&d);
    return nullptr;
  }
  dds_DynamicTypeBuilder *builder = create_registered(self, &d);
  TypeDescriptor_fini(&d);
  return builder;
}

// A sequence or array builder over a registered copy of the element; takes
// the bound over.
dds_DynamicTypeBuilder *collection_builder(dds_DynamicTypeBuilderFactory *self, uint8_t kind,
                                           const dds_DynamicType *element, dds_UnsignedLongSeq *bound) {
  dds_TypeDescriptor d{};
  d.kind = kind;
  // From here the descriptor owns the bound, so TypeDescriptor_fini releases it on the way out,
  // including when self or the element is null.
  d.bound = bound;
  // Tested before the bound, so a caller who passed a null argument gets that logged even if the
  // bound could not be allocated either.
  if (self == nullptr || element == nullptr) {
    if (self == nullptr) {
      DT_NULL("self");
    } else {
      DT_NULL("element_type");
    }
    TypeDescriptor_fini(&d);
    return nullptr;
  }
  // The callers pass a null bound when they could not build it. Nothing else has been put in the
  // descriptor yet, so there is nothing to release.
  if (d.bound == nullptr) {
    DT_OUT_OF_MEMORY();
    return nullptr;
  }
  // The descriptor gets its own copy of the element, so the caller keeps the type passed in. The
  // copy is released together with the temporary descriptor below.
  d.element_type = clone_registered(element);
  if (d.element_type == nullptr) {
    TypeDescriptor_fini(&d);
    return nullptr;
  }
  dds_DynamicTypeBuilder *builder = create_registered(self, &d);
  TypeDescriptor_fini(&d);
  return builder;
}

}  // namespace

// ---- Factory lists ------------------------------------------------------------

dds_DynamicTypeBuilderFactory *DynamicTypeBuilderFactory_get_current() {
  return dt_factory.load(std::memory_order_acquire);
}

// False when memory is short and also when the type is already in the set. Either way the type
// remains the caller's to delete.
bool DynamicTypeBuilderFactory_add_type(dds_DynamicTypeBuilderFactory *factory, dds_DynamicType *type) {
  try {
    std::lock_guard<std::mutex> guard(factory->types_lock);
    return factory->types.insert(type).second;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Works by address alone, which lets delete_type turn away a pointer the factory does not hold
// without reading through it.
bool DynamicTypeBuilderFactory_remove_type(dds_DynamicTypeBuilderFactory *factory, dds_DynamicType *type) {
  std::lock_guard<std::mutex> guard(factory->types_lock);
  return factory->types.erase(type) != 0;
}

bool DynamicTypeBuilderFactory_add_builder(dds_DynamicTypeBuilderFactory *factory, dds_DynamicTypeBuilder *builder) {
  try {
    std::lock_guard<std::mutex> guard(factory->builders_lock);
    return factory->builders.insert(builder).second;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool DynamicTypeBuilderFactory_remove_builder(dds_DynamicTypeBuilderFactory *factory, dds_DynamicTypeBuilder *builder) {
  std::lock_guard<std::mutex> guard(factory->builders_lock);
  return factory->builders.erase(builder) != 0;
}

// The count is only true for the moment the lock is held; other threads may change the list before
// the caller uses it.
size_t DynamicTypeBuilderFactory_builder_count(dds_DynamicTypeBuilderFactory *factory) {
  std::lock_guard<std::mutex> guard(factory->builders_lock);
  return factory->builders.size();
}

size_t DynamicTypeBuilderFactory_type_count(dds_DynamicTypeBuilderFactory *factory) {
  std::lock_guard<std::mutex> guard(factory->types_lock);
  return factory->types.size();
}

// Takes the builder over: after a failure it is already deleted and the caller must not touch it.
// It has to be a builder not yet in the list, because a second insert of the same address counts
// as a failure too.
dds_DynamicTypeBuilder *DynamicTypeBuilderFactory_register_builder(dds_DynamicTypeBuilderFactory *factory,
                                                                   dds_DynamicTypeBuilder *builder) {
  if (!DynamicTypeBuilderFactory_add_builder(factory, builder)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to add type builder");
    builder_delete(builder);
    return nullptr;
  }
  return builder;
}

dds_DynamicType *DynamicTypeBuilderFactory_build_registered(dds_DynamicTypeBuilder *builder) {
  return register_type(DynamicTypeBuilder_build(builder), "Failed to build dynamic type: ");
}

// ---- Builders -----------------------------------------------------------------

dds_DynamicTypeBuilder *DynamicTypeBuilder_create(const dds_TypeDescriptor *descriptor) {
  if (descriptor == nullptr) {
    DT_NULL("descriptor");
    return nullptr;
  }
  if (!dds_TypeDescriptor_is_consistent(descriptor)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder: Invalid type descriptor");
    return nullptr;
  }
  auto *builder = new (std::nothrow) dds_DynamicTypeBuilder;
  auto *copy = static_cast<dds_TypeDescriptor *>(std::calloc(1, sizeof(dds_TypeDescriptor)));
  if (builder == nullptr || copy == nullptr) {
    DT_OUT_OF_MEMORY();
    delete builder;
    std::free(copy);
    return nullptr;
  }
  if (dds_TypeDescriptor_copy_from(copy, descriptor) != dds_RETCODE_OK) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder: Failed to copy descriptor");
    delete builder;
    std::free(copy);
    return nullptr;
  }
  builder->descriptor = copy;
  // Kinds without members keep a null member list, which is what add_member goes by when it
  // refuses them.
  if (!kind_has_members(copy->kind)) return builder;
  builder->members = new (std::nothrow) MemberList;
  if (builder->members == nullptr) {
    DT_OUT_OF_MEMORY();
    builder_delete(builder);
    return nullptr;
  }
  if (copy->kind == TK_UNION) {
    // The zeroed descriptor puts the discriminator at index 0 with id 0. It only borrows the
    // discriminator type from the copy, so it is not finished here.
    dds_MemberDescriptor d{};
    std::strcpy(d.name, "discriminator");
    d.type = copy->discriminator_type;
    dds_DynamicTypeMember *member = DynamicTypeMember_create(&d);
    if (member == nullptr || !place_member(builder, member)) {
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create dynamic type member");
      DynamicTypeMember_delete(member);
      builder_delete(builder);
      return nullptr;
    }
  }
  // Inherited members keep the indices they have in the base type. A base with members at 0 and 1
  // fills those slots, and next_index then gives 2 for the first own member.
  const dds_DynamicType *base = copy->base_type;
  if ((copy->kind == TK_STRUCTURE || copy->kind == TK_UNION) && base != nullptr && base->members != nullptr) {
    for (const dds_DynamicTypeMember *m : base->members->slots) {
      if (m == nullptr) continue;
      // This builder has placed its own discriminator already; adding the base's would fail on the
      // duplicate name and with it the whole creation.
      if (copy->kind == TK_UNION && std::strcmp(m->descriptor->name, "discriminator") == 0) continue;
      if (dds_DynamicTypeBuilder_add_member(builder, m->descriptor) != dds_RETCODE_OK) {
        DT_LOG(GLOG_LEVEL_ERROR, "Failed to add member from base type to type builder");
        builder_delete(builder);
        return nullptr;
      }
    }
  }
  return builder;
}

// Turns a metadata record into a builder: the record fills a temporary descriptor,
// DynamicTypeBuilder_create makes the builder, and the members follow one by one. The result is
// not registered. Null comes back after a log line, with the partly filled builder deleted.
dds_DynamicTypeBuilder *DynamicTypeBuilder_create_from_meta(const cdr_meta *meta) {
  if (meta == nullptr) {
    DT_NULL("meta");
    return nullptr;
  }
  // The guard and the member walk use the record behind the link, so two metas that link to one
  // record count as the same type. The descriptor is still filled from the meta passed in.
  const cdr_meta *r = meta->linked_type != nullptr ? meta->linked_type : meta;
  Expanding guard(r);
  if (!guard.entered()) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder: Type '%s' contains itself or is nested too deeply",
           r->type_name);
    return nullptr;
  }
  dds_TypeDescriptor d{};
  if (!TypeDescriptor_fill_with_meta(&d, meta)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder from cdr metadata: Failed to fill TypeDescriptor");
    return nullptr;
  }
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create(&d);
  TypeDescriptor_fini(&d);
  if (builder == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder");
    return nullptr;
  }
  // For any other kind the descriptor says it all and no members are added.
  if (r->kind != CDR_KIND_ENUM && r->kind != CDR_KIND_BITMASK && r->kind != CDR_KIND_UNION &&
      r->kind != CDR_KIND_STRUCT) {
    return builder;
  }
  // Taken once, before any own member is added. Member i gets index first + i: in a union, where
  // the discriminator holds index 0, the own members start at 1.
  const uint32_t first = next_index(builder);
  uint32_t i = 0;
  const bool ok = korvo::cdr::for_each_member(r, [&](const cdr_meta *m) {
    dds_MemberDescriptor md{};
    if (!MemberDescriptor_fill_with_meta(&md, m, first + i)) {
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder: Failed to fill MemberDescriptor");
      return false;
    }
    ++i;
    const dds_ReturnCode_t rc = dds_DynamicTypeBuilder_add_member(builder, &md);
    // add_member has made its own member by now, so the temporary descriptor is finished before
    // the result is looked at, on success and failure alike.
    MemberDescriptor_fini(&md);
    if (rc != dds_RETCODE_OK) {
      DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder: Failed to add DynamicTypeMember");
      return false;
    }
    return true;
  });
  if (!ok) {
    builder_delete(builder);
    return nullptr;
  }
  return builder;
}

extern "C" {

// Accepts builders that were never registered, such as those from create_from_meta, so the result
// of the removal is ignored. The builder leaves the list before it is freed, so that the factory
// never lists a dead pointer. Without a factory there is no list to update.
void DynamicTypeBuilder_delete(dds_DynamicTypeBuilder *self) {
  if (self == nullptr) return;
  if (dds_DynamicTypeBuilderFactory *factory = DynamicTypeBuilderFactory_get_current()) {
    DynamicTypeBuilderFactory_remove_builder(factory, self);
  }
  builder_delete(self);
}

// Makes a new member from the descriptor, which stays the caller's. The checks come before
// anything is allocated or changed, so a refused member leaves the builder as it was. An index
// already in use is not among them: place_member then replaces the member there.
dds_ReturnCode_t dds_DynamicTypeBuilder_add_member(dds_DynamicTypeBuilder *self,
                                                   const dds_MemberDescriptor *descriptor) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (descriptor == nullptr) {
    DT_NULL("descriptor");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (descriptor->type == nullptr || descriptor->type->descriptor == nullptr || self->descriptor == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Invalid member descriptor");
    return dds_RETCODE_BAD_PARAMETER;
  }
  const char *name = self->descriptor->name;
  if (self->members == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Dynamic Type '%s' cannot have members", name);
    return dds_RETCODE_ERROR;
  }
  if (self->descriptor->kind == TK_BITMASK) {
    if (descriptor->type->descriptor->kind != TK_BOOLEAN) {
      DT_LOG(GLOG_LEVEL_ERROR, "Bitmasks can have only boolean types as members");
      return dds_RETCODE_ERROR;
    }
    // A missing or zero bound counts as 32 bits. With a bound of 8 the ids 0 to 7 are accepted and
    // 8 is refused.
    uint32_t bits = dds_UnsignedLongSeq_length(self->descriptor->bound) != 0
                        ? dds_UnsignedLongSeq_get(self->descriptor->bound, 0)
                        : 0;
    if (bits == 0) bits = 32;
    // Positions run from 0 to the bound less one: a flag at the bound would
    // shift past the storage of the value.
    if (descriptor->id >= bits) {
      DT_LOG(GLOG_LEVEL_ERROR, "Bitmask flag position exceeds the bit bound of the bitmask");
      return dds_RETCODE_ERROR;
    }
  }
  // Ids and names are compared with all present members, including the one at the same index. A
  // member therefore cannot be replaced by another with the same id or name.
  if (self->members->by_id.count(descriptor->id) != 0) {
    DT_LOG(GLOG_LEVEL_ERROR, "Dynamic type '%s' already has a member with id '%u'", name, descriptor->id);
    return dds_RETCODE_ERROR;
  }
  if (descriptor->name[0] == '\0') {
    DT_LOG(GLOG_LEVEL_ERROR, "Dynamic type member without name is not allowed");
    return dds_RETCODE_ERROR;
  }
  if (self->members->by_name.count(descriptor->name) != 0) {
    DT_LOG(GLOG_LEVEL_ERROR, "Dynamic type '%s' already has a member with name '%s'", name, descriptor->name);
    return dds_RETCODE_ERROR;
  }
  dds_DynamicTypeMember *member = DynamicTypeMember_create(descriptor);
  if (member == nullptr) return dds_RETCODE_ERROR;
  if (!place_member(self, member)) {
    DynamicTypeMember_delete(member);
    return dds_RETCODE_ERROR;
  }
  return dds_RETCODE_OK;
}

dds_DynamicType *dds_DynamicTypeBuilder_build(dds_DynamicTypeBuilder *self) {
  if (self == nullptr) {
    DT_NULL("self");
    return nullptr;
  }
  return DynamicTypeBuilderFactory_build_registered(self);
}

uint8_t dds_DynamicTypeBuilder_get_kind(const dds_DynamicTypeBuilder *self) {
  return shape_get_kind(self);
}

const char *dds_DynamicTypeBuilder_get_name(const dds_DynamicTypeBuilder *self) {
  return shape_get_name(self);
}

uint32_t dds_DynamicTypeBuilder_get_member_count(const dds_DynamicTypeBuilder *self) {
  return shape_get_member_count(self);
}

dds_ReturnCode_t dds_DynamicTypeBuilder_get_member(const dds_DynamicTypeBuilder *self, dds_DynamicTypeMember *member,
                                                   uint32_t id) {
  return shape_get_member(self, member, id, true);
}

dds_ReturnCode_t dds_DynamicTypeBuilder_get_member_by_name(const dds_DynamicTypeBuilder *self,
                                                           dds_DynamicTypeMember *member, const char *name) {
  return shape_get_member_by_name(self, member, name);
}

dds_ReturnCode_t dds_DynamicTypeBuilder_get_member_by_index(const dds_DynamicTypeBuilder *self,
                                                            dds_DynamicTypeMember *member, uint32_t index) {
  return shape_get_member_by_index(self, member, index, true);
}

bool dds_DynamicTypeBuilder_equals(const dds_DynamicTypeBuilder *self, const dds_DynamicType *other) {
  if (self == nullptr) {
    DT_NULL("self");
    return false;
  }
  if (other == nullptr) {
    DT_NULL("other");
    return false;
  }
  if (self->descriptor == nullptr || other->descriptor == nullptr) return false;
  if (self->members == nullptr || other->members == nullptr) return false;
  // The name and kind are compared first, as they are cheap and usually settle the matter before
  // the descriptors and member lists are walked. Names are compared over at most 256 characters.
  return std::strncmp(self->descriptor->name, other->descriptor->name, 256) == 0 &&
         self->descriptor->kind == other->descriptor->kind &&
         dds_TypeDescriptor_equals(self->descriptor, other->descriptor) && same_members(self->members, other->members);
}

// ---- Factory --------------------------------------------------------------------

dds_DynamicTypeBuilderFactory *dds_DynamicTypeBuilderFactory_get_instance(void) {
  while (dt_factory_lock.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  // Read again under the flag, since another thread may have made the factory while this one was
  // waiting.
  dds_DynamicTypeBuilderFactory *factory = dt_factory.load(std::memory_order_acquire);
  if (factory == nullptr) {
    factory = factory_create();
    // A failed creation stores null, so the next call simply tries again.
    dt_factory.store(factory, std::memory_order_release);
  }
  dt_factory_lock.store(0, std::memory_order_release);
  return factory;
}

// Frees every builder and type the factory holds, so pointers obtained from it must no longer be
// in use. Having no factory is fine and returns OK; a later get_instance starts afresh with empty
// lists.
dds_ReturnCode_t dds_DynamicTypeBuilderFactory_delete_instance(void) {
  dds_DynamicTypeBuilderFactory *factory = dt_factory.exchange(nullptr, std::memory_order_acq_rel);
  if (factory == nullptr) return dds_RETCODE_OK;
  // With the factory gone from dt_factory, releasing a descriptor leaves its
  // types alone: this walk deletes every one of them.
  for (dds_DynamicTypeBuilder *builder : factory->builders) builder_delete(builder);
  factory->builders.clear();
  for (dds_DynamicType *type : factory->types) DynamicType_delete(type);
  factory->types.clear();
  delete factory;
  return dds_RETCODE_OK;
}

// Each call makes and registers a separate type object; none is shared between calls. The caller
// gives it back through delete_type, or it lives until delete_instance.
dds_DynamicType *dds_DynamicTypeBuilderFactory_get_primitive_type(dds_DynamicTypeBuilderFactory *self, uint8_t kind) {
  if (self == nullptr) {
    DT_NULL("self");
    return nullptr;
  }
  if (!primitive_kind(kind)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to get primitive type: Invalid TypeKind");
    return nullptr;
  }
  auto *type = new (std::nothrow) dds_DynamicType;
  if (type == nullptr) {
    DT_OUT_OF_MEMORY();
    return nullptr;
  }
  // The kind's one-letter code builds both texts: the snippet is the letter followed by "()", and
  // the metastring is the same behind "!a". The metastring is what gets parsed into the type's
  // record below.
  const char code = korvo::xtypes::TypeIdentifier_type_kind_to_cdr_type(kind);
  const char snippet[4] = {code, '(', ')', '\0'};
  const char metastring[6] = {'!', 'a', code, '(', ')', '\0'};
  type->descriptor = static_cast<dds_TypeDescriptor *>(std::calloc(1, sizeof(dds_TypeDescriptor)));
  type->snippet = strdup(snippet);
  type->metastring = strdup(metastring);
  if (type->descriptor == nullptr || type->snippet == nullptr || type->metastring == nullptr) {
    DT_OUT_OF_MEMORY();
    DynamicType_delete(type);
    return nullptr;
  }
  type->descriptor->kind = kind;
  if (cdr_parse(&type->metadata, type->metastring) < 0 || type->metadata == nullptr) {
    // Cleared so that DynamicType_delete finds no record to release after a failed parse.
    type->metadata = nullptr;
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create cdr metadata");
    DynamicType_delete(type);
    return nullptr;
  }
  if (!DynamicTypeBuilderFactory_add_type(self, type)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to add type");
    DynamicType_delete(type);
    return nullptr;
  }
  return type;
}

dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type(dds_DynamicTypeBuilderFactory *self,
                                                                  const dds_TypeDescriptor *descriptor) {
  if (self == nullptr) {
    DT_NULL("self");
    return nullptr;
  }
  if (descriptor == nullptr) {
    DT_NULL("descriptor");
    return nullptr;
  }
  return create_registered(self, descriptor);
}

// Rebuilds the type from its descriptor and then clones the members that the descriptor does not
// bring along. Registration comes last, so the failure paths can delete the builder directly
// without taking it off the list.
dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_copy(dds_DynamicTypeBuilderFactory *self,
                                                                       const dds_DynamicType *type) {
  if (self == nullptr) {
    DT_NULL("self");
    return nullptr;
  }
  if (type == nullptr) {
    DT_NULL("type");
    return nullptr;
  }
  if (type->descriptor == nullptr) {
    DT_NULL("descriptor");
    return nullptr;
  }
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create(type->descriptor);
  if (builder == nullptr) return nullptr;
  if (builder->members != nullptr && type->members != nullptr) {
    // The builder already holds a union's discriminator and the inherited
    // members in the slots they have in the type: only the others are copied.
    MemberList *list = builder->members;
    const auto &from = type->members->slots;
    for (size_t i = 0; i < from.size(); ++i) {
      // Slots match one to one: a gap in the type stays a gap, and a slot the builder has filled
      // already is left alone. With inherited members in slots 0 and 1 of 4, only 2 and 3 are
      // cloned.
      if (from[i] == nullptr || (i < list->slots.size() && list->slots[i] != nullptr)) continue;
      dds_DynamicTypeMember *clone = DynamicTypeMember_clone(from[i]);
      bool ok = clone != nullptr;
      try {
        if (ok) {
          if (list->slots.size() <= i) list->slots.resize(i + 1, nullptr);
          list->by_id.reserve(list->by_id.size() + 1);
          list->by_name.reserve(list->by_name.size() + 1);
          list->slots[i] = clone;
          list->by_id.emplace(clone->descriptor->id, clone);
          list->by_name.emplace(clone->descriptor->name, clone);
        }
      } catch (const std::bad_alloc &) {
        ok = false;
        DynamicTypeMember_delete(clone);
      }
      if (!ok) {
        DT_LOG(GLOG_LEVEL_ERROR, "Failed to add member to type builder");
        builder_delete(builder);
        return nullptr;
      }
    }
  }
  return DynamicTypeBuilderFactory_register_builder(self, builder);
}

dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_string_type(dds_DynamicTypeBuilderFactory *self,
                                                                         uint32_t bound) {
  return string_builder(self, TK_STRING8, bound, true);
}

dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_wstring_type(dds_DynamicTypeBuilderFactory *self,
                                                                          uint32_t bound) {
  return string_builder(self, TK_STRING16, bound, false);
}

dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_sequence_type(dds_DynamicTypeBuilderFactory *self,
                                                                           const dds_DynamicType *element_type,
                                                                           uint32_t bound) {
  dds_UnsignedLongSeq *bounds = dds_UnsignedLongSeq_create(1);
  // When the bound cannot be stored, null is passed on and collection_builder reports it. That
  // keeps the checks of self and the element in one place.
  if (bounds != nullptr && dds_UnsignedLongSeq_add(bounds, bound) == 0) {
    dds_UnsignedLongSeq_delete(bounds);
    bounds = nullptr;
  }
  return collection_builder(self, TK_SEQUENCE, element_type, bounds);
}

dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_array_type(dds_DynamicTypeBuilderFactory *self,
                                                                        const dds_DynamicType *element_type,
                                                                        const dds_UnsignedLongSeq *bound) {
  // The 8 is just the starting capacity. The array's dimensions are copied in order, so the caller
  // keeps its own sequence.
  dds_UnsignedLongSeq *bounds = dds_UnsignedLongSeq_create(8);
  for (uint32_t i = 0, n = dds_UnsignedLongSeq_length(bound); bounds != nullptr && i < n; ++i) {
    if (dds_UnsignedLongSeq_add(bounds, dds_UnsignedLongSeq_get(bound, i)) == 0) {
      dds_UnsignedLongSeq_delete(bounds);
      bounds = nullptr;
    }
  }
  return collection_builder(self, TK_ARRAY, element_type, bounds);
}

dds_ReturnCode_t dds_DynamicTypeBuilderFactory_delete_type(dds_DynamicTypeBuilderFactory *self, dds_DynamicType *type) {
  if (self == nullptr) {
    DT_NULL("self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (type == nullptr) return dds_RETCODE_OK;
  // Taking the type off the list is also the check that it belongs to this factory. The lock is
  // released again before the delete below, which may need it for the types of the members.
  if (!DynamicTypeBuilderFactory_remove_type(self, type)) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to delete dynamic type: Unrecognized type");
    return dds_RETCODE_BAD_PARAMETER;
  }
  DynamicType_delete(type);
  return dds_RETCODE_OK;
}

}  // extern "C"
