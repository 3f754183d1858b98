// The type support object: creation (at once or in the early steps generated
// code uses), initialization, the type hash, cloning, deletion and accessors.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <korvodds/cdr_sample.h>
#include <korvodds/md5.h>
#include <korvodds/xcdr.h>

#include "typesupport_hooks.h"
#include "typesupport_internal.h"

namespace {

// Longest name kept, in bytes. The name arrays hold 256, so a terminator always fits after it.
constexpr size_t kNameMax = 255;

// A record that refers to another type holds no members of its own to walk; they follow the record
// at linked_type. Only one link is followed.
const cdr_meta *resolved(const cdr_meta *record) {
  return record->linked_type != nullptr ? record->linked_type : record;
}

// Cuts at 255 bytes and zeroes the rest, so the result is always terminated and no old bytes stay
// behind: a 300-byte name leaves 255 bytes of text and one NUL.
void copy_name(char (&dst)[256], const char *src) {
  size_t n = strnlen(src, kNameMax);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, sizeof dst - n);
}

// Measured first and copied into one malloc'd block: nothing here throws, so
// the creation paths that start with it answer null when memory is short.
char *join_pieces(const char *const *pieces, uint32_t count) {
  // Null pieces count as nothing. For {"ab", null, "c"} the length is 3 and the block 4 bytes; a
  // count of 0 gives an empty string, not null.
  size_t length = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (pieces[i] != nullptr) length += std::strlen(pieces[i]);
  char *text = static_cast<char *>(std::malloc(length + 1));
  if (text == nullptr) return nullptr;
  char *end = text;
  for (uint32_t i = 0; i < count; ++i) {
    // Must skip exactly what the measuring loop skipped, or the copy would no longer match the
    // block's size.
    if (pieces[i] == nullptr) continue;
    const size_t n = std::strlen(pieces[i]);
    std::memcpy(end, pieces[i], n);
    end += n;
  }
  *end = '\0';
  return text;
}

// Joins metastring pieces (generated code splits long texts) and hands the
// text to one of the creation paths.
dds_TypeSupport *from_pieces(const char *const *pieces, uint32_t count, dds_TypeSupport *(*make)(const char *)) {
  if (pieces == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot create TypeSupport: metadata string array is NULL");
    return nullptr;
  }
  char *text = join_pieces(pieces, count);
  if (text == nullptr) return nullptr;
  dds_TypeSupport *self = make(text);
  // The joined text lives only for the duration of the call, so a creation path passed as `make`
  // must not keep the pointer.
  std::free(text);
  return self;
}

// Releases what a type support owns, then the record.
void release(dds_TypeSupport *self) {
  // Also runs on half-built objects, from a failed early creation or clone, so each owned field
  // must be either null or owned by this record alone. The TypeInformation goes first because
  // freeing it takes the description it was allocated with.
  if (self->type_information != nullptr) {
    const cdr_meta *info = ts_type_information_meta();
    if (info != nullptr) cdr_free(info, self->type_information);
  }
  std::free(self->metastring);
  cdr_free_meta(self->meta);
  std::free(self);
}

}  // namespace

// ---- Tests over a description ---------------------------------------------

bool ts_is_keyed(const cdr_meta *record) {
  // Descriptions are flat: a type's first member is the record after it, and subtree_count, which
  // includes the member itself, steps to the next sibling. With a leaf, a struct of two leaves and
  // another leaf, the members sit at t+1, t+2 and t+5.
  const cdr_meta *t = resolved(record);
  if (t->member_count == 0) return false;
  if (t->base != nullptr && ts_is_keyed(t->base)) return true;
  const cdr_meta *first = t + 1;
  // A first member named "parent" stands for an inherited type: its keys make this type keyed even
  // when the member itself is not marked as a key.
  if ((first->kind == CDR_KIND_STRUCT || t->kind == CDR_KIND_UNION) && std::strcmp(first->name, "parent") == 0 &&
      ts_is_keyed(first))
    return true;
  const cdr_meta *member = t + 1;
  for (uint16_t i = 0; i < t->member_count; ++i) {
    // Only the member's own mark counts. A key inside an ordinary nested struct does not make the
    // outer type keyed.
    if (member->key) return true;
    member += member->subtree_count;
  }
  return false;
}

// True when no member walked here can change the encoded length from one sample to the next; a
// type without members passes. dds_TypeSupport_early_initialize uses it to decide whether a size
// can be worked out ahead.
bool ts_is_fixed(const cdr_meta *record) {
  const cdr_meta *t = resolved(record);
  const cdr_meta *member = t + 1;
  for (uint16_t i = 0; i < t->member_count; ++i, member += member->subtree_count) {
    // Tested before the kind, so an optional 4-byte integer already rules the type out. It also
    // stops the recursion for a type that contains itself through such a member.
    if ((member->flags & (CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL)) != 0) return false;
    switch (member->kind) {
      case CDR_KIND_STRING:
      case CDR_KIND_SEQUENCE:
      case CDR_KIND_WSTRING:
        return false;
      case CDR_KIND_ARRAY:
      case CDR_KIND_ALIAS:
      case CDR_KIND_UNION:
      case CDR_KIND_STRUCT:
        // The recursive call resolves the member's link itself, so a member of a named type is
        // judged by that type's members.
        if (!ts_is_fixed(member)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

namespace {

// Whether a fixed-size type holds a union anywhere. A union's encoded size
// depends on its branch, and the zero value of one may select no branch at
// all: such a type has no single encoded size to work out ahead.
bool holds_union(const cdr_meta *record) {
  const cdr_meta *t = resolved(record);
  if (t->kind == CDR_KIND_UNION) return true;
  if (t->base != nullptr && holds_union(t->base)) return true;
  const cdr_meta *member = t + 1;
  for (uint16_t i = 0; i < t->member_count; ++i, member += member->subtree_count) {
    if (member->kind == CDR_KIND_UNION) return true;
    // Sequences are not entered, because ts_is_fixed has already refused them by the time this is
    // asked.
    if ((member->kind == CDR_KIND_ARRAY || member->kind == CDR_KIND_ALIAS || member->kind == CDR_KIND_STRUCT) &&
        holds_union(member))
      return true;
  }
  return false;
}

}  // namespace

// ---- Creation ---------------------------------------------------------------

extern "C" {

dds_TypeSupport *dds_TypeSupport_raw_create(void) {
  // Zeroed memory matters: the owned pointers start null, so the object can be deleted at any
  // stage of its creation.
  auto *self = static_cast<dds_TypeSupport *>(std::calloc(1, sizeof(dds_TypeSupport)));
  // The logger is started before the allocation is checked, so a failure can be reported there, or
  // on stderr when there is no logger.
  bool have_log = logger_init();
  if (self == nullptr) {
    if (have_log)
      TS_LOG(GLOG_LEVEL_ERROR, "Failed to allocate TypeSupport object");
    else
      std::fputs("Failed to allocate TypeSupport object\n", stderr);
  }
  return self;
}

// Has no description, so the key mark is set by hand here instead of being derived by
// dds_TypeSupport_early_initialize, which refuses such an object.
dds_TypeSupport *dds_TypeSupport_raw_create_w_key(void) {
  dds_TypeSupport *self = dds_TypeSupport_raw_create();
  if (self != nullptr) self->keyed = 1;
  return self;
}

dds_TypeSupport *dds_TypeSupport_raw_create_w_typehash(const uint8_t *typehash, uint8_t keyed) {
  if (typehash == nullptr) return nullptr;
  dds_TypeSupport *self = dds_TypeSupport_raw_create();
  if (self == nullptr) return nullptr;
  std::memcpy(self->typehash, typehash, sizeof self->typehash);
  self->keyed = keyed;
  return self;
}

// First of the early steps: it only reads the text into a description. References to other types
// are added next, then dds_TypeSupport_early_initialize must run before key mark, metastring and
// sizes hold.
dds_TypeSupport *dds_TypeSupport_early_create(const char *metastring) {
  if (metastring == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot create TypeSupport: metadata string is NULL");
    return nullptr;
  }
  dds_TypeSupport *self = dds_TypeSupport_raw_create();
  if (self == nullptr) return nullptr;
  self->meta_count = cdr_create(&self->meta, metastring);
  if (self->meta_count <= 0) {
    TS_LOG(GLOG_LEVEL_ERROR, "Failed to load CDR metadata");
    self->meta = nullptr;  // cdr_create leaves nothing allocated on failure
    release(self);
    return nullptr;
  }
  TS_LOG(GLOG_LEVEL_INFO, "TypeSupport created from cdr metastring '%s'", metastring);
  return self;
}

dds_TypeSupport *dds_TypeSupport_early_create2(const char *const *pieces, uint32_t count) {
  return from_pieces(pieces, count, dds_TypeSupport_early_create);
}

// Belongs between early creation and dds_TypeSupport_early_initialize, which works out layout, key
// mark and sizes once from the description as it then stands. A return of 0 means that both sides
// had a description; the result of the registration itself is not passed on.
int dds_TypeSupport_early_refer_to_type(dds_TypeSupport *self, dds_TypeSupport *type) {
  if (self == nullptr || type == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot register member type: self is NULL");
    return 1;
  }
  if (self->meta == nullptr || type->meta == nullptr) return 1;
  (void)cdr_register_type(self->meta, type->meta);
  return 0;
}

// Order matters: layout first, then the key mark, the metastring and the sizes, all derived from
// the laid-out description. On failure it returns 1 and the caller still owns the object and must
// delete it.
int dds_TypeSupport_early_initialize(dds_TypeSupport *self) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot initialize TypeSupport: self is NULL");
    return 1;
  }
  if (self->meta == nullptr) return 1;
  // A description that cannot be laid out (duplicate or too large member ids)
  // is unusable: stop here rather than run the key test over it.
  if (cdr_init(self->meta) != 0) {
    TS_LOG(GLOG_LEVEL_ERROR, "Failed to load CDR metadata");
    return 1;
  }
  self->keyed = ts_is_keyed(self->meta) ? 1 : 0;
  // Written out from the description instead of kept from creation, so it shows the state after
  // linking. This is the text that the metastring type hash covers.
  char *metastring = dds_TypeSupport_extract_metastring(self);
  if (metastring == nullptr) {
    TS_LOG(GLOG_LEVEL_ERROR, "Cannot allocate cdr metastring");
    return 1;
  }
  // The old text is dropped only once the new one exists, so a failed repeat call leaves the
  // object with a valid metastring.
  std::free(self->metastring);
  self->metastring = metastring;
  self->xcdr1_size = 0;
  self->xcdr2_size = 0;
  // ts_is_fixed must come before holds_union: it stops at optional and external members, which
  // holds_union would follow, endlessly if the type contains itself through one.
  if (self->meta->size != 0 && ts_is_fixed(self->meta) && !holds_union(self->meta)) {
    // All samples of such a type encode to the same length, so one zero-valued sample is enough to
    // measure.
    void *zero = cdr_alloc(self->meta);
    if (zero == nullptr) {
      TS_LOG(GLOG_LEVEL_FATAL, "Out of memory");
      return 1;
    }
    // Each encoding version needs its own size because alignment differs: XCDR1 aligns 8-byte
    // values to 8, XCDR2 to 4. In a final struct, a long followed by a long long takes 16 bytes in
    // the first and 12 in the second.
    int64_t s1 = xcdr_get_buffer_size_w_version(self->meta, zero, true, 1);
    int64_t s2 = xcdr_get_buffer_size_w_version(self->meta, zero, true, 2);
    // A size that cannot be measured is stored as 0, the same value as for types of varying size,
    // and does not fail the initialization.
    self->xcdr1_size = s1 > 0 ? static_cast<uint64_t>(s1) : 0;
    self->xcdr2_size = s2 > 0 ? static_cast<uint64_t>(s2) : 0;
    cdr_free(self->meta, zero);
  }
  return 0;
}

// Creation in one call, for a description that needs no references to other types added. The type
// hash is not made here; TypeSupport_init_typehash does that.
dds_TypeSupport *dds_TypeSupport_create(const char *metastring) {
  dds_TypeSupport *self = dds_TypeSupport_early_create(metastring);
  if (self == nullptr) return nullptr;
  if (dds_TypeSupport_early_initialize(self) != 0) {
    dds_TypeSupport_delete(self);
    return nullptr;
  }
  return self;
}

dds_TypeSupport *dds_TypeSupport_create2(const char *const *pieces, uint32_t count) {
  return from_pieces(pieces, count, dds_TypeSupport_create);
}

// ---- Type hash --------------------------------------------------------------

}  // extern "C"

// Returns 0 for success. An object without a description also succeeds and keeps the hash it has,
// such as one given to dds_TypeSupport_raw_create_w_typehash.
int TypeSupport_init_typehash(dds_TypeSupport *self) {
  if (self == nullptr || self->meta == nullptr) return 0;
  switch (ts_typehash_method()) {
    case CONFIG_TYPEHASH_METASTRING: {
      if (self->metastring == nullptr) self->metastring = dds_TypeSupport_extract_metastring(self);
      if (self->metastring == nullptr) return 1;
      dds_md5_ctx context;
      dds_md5_init(&context);
      // The terminator is left out of the hash. Two types get equal hashes when their metastrings
      // match byte for byte.
      dds_md5_update(&context, self->metastring, std::strlen(self->metastring));
      dds_md5_final(self->typehash, &context);
      return 0;
    }
    case CONFIG_TYPEHASH_TYPEOBJECT: {
      // A TypeInformation already present means that the hash was made with it, so a repeat call
      // does nothing.
      if (self->type_information != nullptr) return 0;
      // The TypeInformation and TypeObject type supports come with the XTypes
      // subsystem; without them no type-object hash can be made.
      const cdr_meta *info = ts_type_information_meta();
      self->type_information = info != nullptr ? cdr_alloc(info) : nullptr;
      if (self->type_information == nullptr) {
        TS_LOG(GLOG_LEVEL_ERROR, "Failed to allocate TypeInformation");
        return 1;
      }
      if (ts_fill_type_information(self->meta, self->type_information, self->typehash)) return 0;
      TS_LOG(GLOG_LEVEL_ERROR, "Failed to allocate TypeObject");
      cdr_free(info, self->type_information);
      // Must go back to null: a leftover pointer would make the next call report success without a
      // hash, and would be freed a second time on deletion.
      self->type_information = nullptr;
      return 1;
    }
    default:
      return 0;
  }
}

extern "C" {

// ---- Copies and end of life ---------------------------------------------------

dds_TypeSupport *dds_TypeSupport_clone(const dds_TypeSupport *self) {
  if (self == nullptr) return nullptr;
  // A dynamic type support is a longer record that only its own clone knows.
  if (self->dynamic) return ts_dynamic_type_support_clone(self);
  auto *copy = static_cast<dds_TypeSupport *>(std::malloc(sizeof(dds_TypeSupport)));
  if (copy == nullptr) {
    TS_LOG(GLOG_LEVEL_ERROR, "Failed to allocate TypeSupport object");
    return nullptr;
  }
  // Brings over the name, hash, key mark, sizes and operations. The owned pointers are cleared
  // straight afterwards, before anything can fail, since release(copy) would otherwise free what
  // the original still owns.
  std::memcpy(copy, self, sizeof *copy);
  copy->metastring = nullptr;
  copy->meta = nullptr;
  copy->type_information = nullptr;
  const char *failure = nullptr;
  if (self->metastring != nullptr && (copy->metastring = strdup(self->metastring)) == nullptr)
    failure = "Cannot allocate cdr metastring";
  if (failure == nullptr && self->meta != nullptr && (copy->meta = cdr_clone_meta(self->meta)) == nullptr)
    failure = "Failed to allocate cdr metadata";
  if (failure == nullptr && self->type_information != nullptr) {
    const cdr_meta *info = ts_type_information_meta();
    copy->type_information = info != nullptr ? cdr_clone(info, self->type_information) : nullptr;
    if (copy->type_information == nullptr) failure = "Failed to allocate TypeInformation";
  }
  if (failure != nullptr) {
    TS_LOG(GLOG_LEVEL_ERROR, "%s", failure);
    release(copy);
    return nullptr;
  }
  // A context that points to the original is moved to the clone, which may outlive it. Any other
  // context is shared by both.
  if (self->ops.context == self) copy->ops.context = copy;
  return copy;
}

void dds_TypeSupport_delete(dds_TypeSupport *self) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot delete TypeSupport: self is NULL");
    return;
  }
  glog *log = ts_log();
  if (log != nullptr && log->config.level <= GLOG_LEVEL_INFO) {
    // Read before the release, since the name belongs to the description that is about to be
    // freed.
    const char *type_name = self->meta != nullptr ? self->meta->type_name : "(null)";
    TS_LOG(GLOG_LEVEL_INFO, "TypeSupport[%s] deleted", type_name);
  }
  // A dynamic type support's longer record (its DynamicType) is released by
  // the component that made it.
  if (self->dynamic && ts_dynamic_type_support_delete(self)) return;
  // Reached by plain type supports, and by dynamic ones when no dynamic hooks are installed.
  release(self);
}

void dds_TypeSupport_destroy(dds_TypeSupport *self) {
  dds_TypeSupport_delete(self);
}

// ---- Accessors ----------------------------------------------------------------

const char *dds_TypeSupport_get_type_name(const dds_TypeSupport *self) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot get type name: self is NULL");
    return nullptr;
  }
  // The name from the description, not the one stored by dds_TypeSupport_set_name. It is borrowed
  // and ends with the type support.
  return self->meta != nullptr ? self->meta->type_name : nullptr;
}

// The buffer needs room for 255 bytes, and all of them are written however short the name is. A
// caller that wants a terminated string provides a 256th byte set to zero.
int dds_TypeSupport_get_name(const dds_TypeSupport *self, char *buffer) {
  if (self == nullptr || buffer == nullptr) return 1;
  // A bounded copy of 255 bytes: NUL-padded, unterminated at full length.
  const size_t n = strnlen(self->name, kNameMax);
  std::memcpy(buffer, self->name, n);
  std::memset(buffer + n, 0, kNameMax - n);
  return 0;
}

int dds_TypeSupport_set_name(dds_TypeSupport *self, const char *name) {
  if (self == nullptr || name == nullptr) return 1;
  copy_name(self->name, name);
  return 0;
}

cdr_meta *dds_TypeSupport_get_cdr_meta(const dds_TypeSupport *self) {
  return self != nullptr ? self->meta : nullptr;
}

char *dds_TypeSupport_extract_metastring(const dds_TypeSupport *self) {
  // The caller owns the returned text and frees it with free, as release does with the stored one.
  return self != nullptr ? cdr_to_string(self->meta) : nullptr;
}

bool dds_TypeSupport_is_dynamic(const dds_TypeSupport *self) {
  return self != nullptr && self->dynamic != 0;
}

bool dds_TypeSupport_set_operations(dds_TypeSupport *self, const dds_TypeSupport_Operations *operations) {
  if (self == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot set operations: self is NULL");
    return false;
  }
  if (operations == nullptr) {
    TS_LOG(GLOG_LEVEL_WARN, "Cannot set operations: operations is NULL");
    return false;
  }
  // Replaces the whole table, context included, so operations left null by the caller clear
  // earlier ones.
  self->ops = *operations;
  return true;
}

}  // extern "C"

// ---- XTypes hooks ---------------------------------------------------------------

namespace {
// Installed by the built-in types once at start-up; read by any thread.
std::atomic<const cdr_meta *(*)()> type_information_meta_hook{nullptr};
// Installed by the XTypes component; read by any thread.
std::atomic<ts_type_object_hook> type_object_hook{nullptr};
}  // namespace

void ts_set_type_object_hook(ts_type_object_hook hook) {
  // Release here pairs with the acquire in ts_fill_type_information: a thread that sees the hook
  // also sees everything set up before it was installed.
  type_object_hook.store(hook, std::memory_order_release);
}

bool ts_fill_type_information(const cdr_meta *meta, void *type_information, uint8_t typehash[16]) {
  const ts_type_object_hook hook = type_object_hook.load(std::memory_order_acquire);
  // Without a hook the answer is false, which TypeSupport_init_typehash turns into a failure.
  return hook != nullptr && hook(meta, type_information, typehash);
}

void ts_set_type_information_meta_hook(const cdr_meta *(*hook)()) {
  type_information_meta_hook.store(hook, std::memory_order_release);
}

const cdr_meta *ts_type_information_meta() {
  const cdr_meta *(*hook)() = type_information_meta_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook() : nullptr;
}
namespace {
std::atomic<const ts_dynamic_hooks *> dynamic_hooks{nullptr};
}  // namespace

void ts_set_dynamic_hooks(const ts_dynamic_hooks *hooks) {
  // Only the pointer is stored, so the table must stay valid and unchanged for as long as any
  // thread may call through it.
  dynamic_hooks.store(hooks, std::memory_order_release);
}
void *ts_dynamic_data_factory() {
  const ts_dynamic_hooks *h = dynamic_hooks.load(std::memory_order_acquire);
  return h != nullptr ? h->data_factory() : nullptr;
}
dds_TypeSupport *ts_dynamic_type_support_clone(const dds_TypeSupport *self) {
  const ts_dynamic_hooks *h = dynamic_hooks.load(std::memory_order_acquire);
  if (h != nullptr) return h->support_clone(self);
  // There is no fallback to a plain copy, which would cut off the part of the longer record that
  // lies beyond dds_TypeSupport.
  TS_LOG(GLOG_LEVEL_ERROR, "Failed to allocate TypeSupport object");
  return nullptr;
}
bool ts_dynamic_data_add(void *factory, void *data) {
  const ts_dynamic_hooks *h = dynamic_hooks.load(std::memory_order_acquire);
  return h != nullptr && h->data_add(factory, data);
}
void ts_dynamic_data_delete(void *factory, void *data) {
  const ts_dynamic_hooks *h = dynamic_hooks.load(std::memory_order_acquire);
  if (h != nullptr) h->data_delete(factory, data);
}
bool ts_dynamic_type_support_delete(dds_TypeSupport *self) {
  const ts_dynamic_hooks *h = dynamic_hooks.load(std::memory_order_acquire);
  // False tells dds_TypeSupport_delete that nothing was freed and that it must release the object
  // itself.
  if (h == nullptr) return false;
  // The hook has to free the entire record, because dds_TypeSupport_delete returns without
  // touching it again.
  h->support_delete(self);
  return true;
}

dds_TypeSupport *ts_create_static_topic_support(const char *metastring) {
  dds_TypeSupport *ts = dds_TypeSupport_early_create(metastring);
  // The hash comes last because it is made from what initialization prepares. If either step fails
  // the object is deleted, so the caller gets a complete type support or null.
  if (ts != nullptr && (dds_TypeSupport_early_initialize(ts) != 0 || TypeSupport_init_typehash(ts) != 0)) {
    dds_TypeSupport_delete(ts);
    ts = nullptr;
  }
  return ts;
}
