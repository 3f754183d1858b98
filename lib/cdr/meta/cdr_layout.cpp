// Layout and linking: computes the sample-memory layout of a description (the
// x86-64 System V layout of the generated structure), member ids and the
// id-ordered member index, and links reference records to their types.
//
// Layout runs in two passes: compute() fills size and alignment bottom-up and
// leaves each member's offset relative to its container ("frame offset");
// place() then turns frame offsets into offsets from the sample start.
#include "cdr_record.h"
#include "cdr_validate_internal.h"

#include <korvodds/glog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using korvo::cdr::for_each_member;
using korvo::cdr::resolve_type;

uint64_t align_up(uint64_t x, uint64_t align) {
  return align <= 1 ? x : (x + align - 1) / align * align;
}

uint32_t slot_size(const cdr_meta *m) {
  return is_pointer(m) ? 8 : m->size;
}
uint8_t slot_align(const cdr_meta *m) {
  return is_pointer(m) ? 8 : m->align;
}

bool fits32(uint64_t v) {
  return v <= UINT32_MAX;
}

bool init_type(cdr_meta *meta, int depth);

// Types being laid out by this thread, outermost first.
thread_local std::vector<const cdr_meta *> in_progress;
// Records behind a sequence that refer to a type still in `in_progress` (a
// type holding a sequence of itself, directly or through others): the
// sequence's own slot does not depend on them, so they take the type's size
// and alignment once the type is laid out.
struct Deferred {
  cdr_meta *record;
  const cdr_meta *type;
};
thread_local std::vector<Deferred> deferred;

bool is_in_progress(const cdr_meta *meta) {
  return std::find(in_progress.begin(), in_progress.end(), meta) != in_progress.end();
}

// Ids: a given id is kept and the counter continues after it; a missing one
// (0) takes the counter's value.
void assign_id(cdr_meta *m, uint64_t *next) {
  if (m->id != 0) {
    *next = uint64_t{m->id} + 1;
  } else {
    m->id = static_cast<uint32_t>(*next);
    *next += 1;
  }
}

// First id after the members of a base type (searching further up the
// inheritance chain when a base has no members of its own).
uint64_t next_id_after_base(const cdr_meta *base) {
  const cdr_meta *type = resolve_type(base);
  for (int step = 0; type != nullptr && step < kCdrMaxDepth; ++step) {
    if (type->member_count > 0 && type->ordered_by_id != nullptr) {
      return uint64_t{type[type->ordered_by_id[type->member_count - 1]].id} + 1;
    }
    if (type->kind != CDR_KIND_STRUCT || type->base == nullptr) break;
    type = resolve_type(type->base);
  }
  return 0;
}

// Sorts the direct members by id into ordered_by_id, rejecting ids above the
// limit and duplicates. `owner` names the type in messages.
bool build_index(cdr_meta *r, const char *owner) {
  std::free(r->ordered_by_id);
  r->ordered_by_id = nullptr;
  if (r->member_count == 0) return true;
  std::vector<cdr_meta *> members;
  members.reserve(r->member_count);
  for_each_member(r, [&](cdr_meta *m) {
    members.push_back(m);
    return true;
  });
  auto *index = static_cast<uint16_t *>(std::malloc(members.size() * sizeof(uint16_t)));
  if (index == nullptr) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Out of memroy: Cannot allocate memory for ordered_by_id");
    return false;
  }
  std::stable_sort(members.begin(), members.end(), [](const cdr_meta *a, const cdr_meta *b) { return a->id < b->id; });
  const cdr_meta *previous = nullptr;
  for (size_t i = 0; i < members.size(); ++i) {
    const cdr_meta *m = members[i];
    if (m->id > CDR_MAX_MEMBER_ID) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN, "Exceed the maximum id of %u from %s(%u) in %s",
                 CDR_MAX_MEMBER_ID + 1, m->name, m->id, owner);
      std::free(index);
      return false;
    }
    if (previous != nullptr && previous->id == m->id) {
      GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_WARN, "Duplicate member id: %s(%u) and %s(%u) in %s", previous->name,
                 previous->id, m->name, m->id, owner);
      std::free(index);
      return false;
    }
    index[i] = static_cast<uint16_t>(m - r);
    previous = m;
  }
  r->ordered_by_id = index;
  return true;
}

class Layout {
 public:
  explicit Layout(const char *root_name) : root_name_(root_name) {}

  // Size and alignment of r; frame offsets of its members (recursively).
  bool compute(cdr_meta *r, int depth) {
    if (depth > kCdrMaxDepth) return false;
    cdr_meta *linked = r->linked_type;
    // An optional or external reference to a named type: its slot holds the
    // value's address, and the value is laid out as that type (by the type
    // itself, which may be one being laid out above). Nothing of its own to
    // compute, whatever the named type's kind (a typedef as much as a struct).
    if (linked != nullptr && is_pointer(r) && r->member_count == 0) return true;
    if (linked != nullptr && !is_pointer(r)) {
      if (indirect_ > 0 && !linked->initialized && is_in_progress(linked)) {
        deferred.push_back({r, linked});
        return true;
      }
      if (!init_type(linked, depth + 1)) return false;
      r->size = linked->size;
      r->align = linked->align;
      return true;
    }
    switch (r->kind) {
      case CDR_KIND_SEQUENCE: {
        // The elements live in the sequence's own storage, not in r.
        ++indirect_;
        const bool ok = r->member_count == 1 && element(r, depth);
        --indirect_;
        if (!ok) return false;
        break;
      }
      case CDR_KIND_ALIAS:
        if (r->member_count != 1 || !element(r, depth)) return false;
        r->size = r[1].size;
        r->align = r[1].align;
        break;
      case CDR_KIND_ARRAY: {
        if (r->member_count != 1 || !element(r, depth)) return false;
        uint64_t count = r->dimensions[0] == 0 ? 0 : 1;
        for (int i = 0; i < 8 && r->dimensions[i] != 0; ++i) {
          count *= r->dimensions[i];
          if (!fits32(count)) return false;
        }
        const uint64_t size = count * slot_size(&r[1]);
        if (!fits32(size)) return false;
        r->size = static_cast<uint32_t>(size);
        r->align = slot_align(&r[1]);
        break;
      }
      case CDR_KIND_ENUM:
      case CDR_KIND_BITMASK: {
        uint64_t next = 0;
        const bool ok = for_each_member(r, [&](cdr_meta *m) {
          if (!compute(m, depth + 1)) return false;
          m->offset = 0;
          assign_id(m, &next);
          return true;
        });
        if (!ok || !finish_aggregate(r)) return false;
        break;
      }
      case CDR_KIND_UNION:
        if (!compute_union(r, depth)) return false;
        break;
      case CDR_KIND_STRUCT:
        if (!compute_struct(r, depth)) return false;
        break;
      default:
        break;  // primitives, strings: the parsing defaults
    }
    const uint64_t size = align_up(r->size, r->align);
    if (!fits32(size)) return false;
    r->size = static_cast<uint32_t>(size);
    return true;
  }

  // Offsets from the sample start: r sits at `at`; its members at `at` plus
  // their frame offsets.
  bool place(cdr_meta *r, uint64_t at, int depth) {
    if (depth > kCdrMaxDepth || !fits32(at)) return false;
    r->offset = static_cast<uint32_t>(at);
    if (r->linked_type != nullptr && !is_pointer(r)) return true;  // the linked type has its own
    if (r->kind == CDR_KIND_UNION) {
      if (r->discriminator == nullptr) return true;  // branches are not laid out
      if (!place(r->discriminator, at, depth + 1)) return false;
    }
    return for_each_member(r, [&](cdr_meta *m) { return place(m, at + m->offset, depth + 1); });
  }

 private:
  // The single member of a sequence, array or alias, at frame offset 0.
  bool element(cdr_meta *r, int depth) {
    if (!compute(&r[1], depth + 1)) return false;
    r[1].offset = 0;
    return true;
  }

  bool compute_union(cdr_meta *r, int depth) {
    cdr_meta *d = r->discriminator;
    if (d == nullptr) {
      r->size = 0;
      r->align = 0;
      return true;
    }
    if (!compute(d, depth + 1)) return false;
    d->offset = 0;
    const uint64_t head = slot_size(d);
    uint8_t align = slot_align(d);
    uint64_t widest = 0;
    uint64_t next = uint64_t{d->id} + 1;
    bool ok = for_each_member(r, [&](cdr_meta *m) {
      if (!compute(m, depth + 1)) return false;
      align = std::max(align, slot_align(m));
      widest = std::max<uint64_t>(widest, slot_size(m));
      assign_id(m, &next);
      return true;
    });
    if (!ok) return false;
    const uint64_t area = align_up(head, align);
    for_each_member(r, [&](cdr_meta *m) {
      m->offset = static_cast<uint32_t>(area);
      return true;
    });
    if (!fits32(area + widest)) return false;
    r->align = align;
    r->size = static_cast<uint32_t>(area + widest);
    return finish_aggregate(r);
  }

  bool compute_struct(cdr_meta *r, int depth) {
    uint64_t size = 0;
    uint8_t align = 0;
    uint64_t next = 0;
    r->has_key = 0;
    if (cdr_meta *base = r->base; base != nullptr) {
      if (!init_type(base, depth + 1)) return false;
      size = base->size;
      align = base->align;
      next = next_id_after_base(base);
      const cdr_meta *base_type = base->linked_type != nullptr ? base->linked_type : base;
      r->has_key = base_type->has_key;
    }
    const bool ok = for_each_member(r, [&](cdr_meta *m) {
      if (!compute(m, depth + 1)) return false;
      const uint64_t at = align_up(size, slot_align(m));
      m->offset = static_cast<uint32_t>(at);
      size = at + slot_size(m);
      align = std::max(align, slot_align(m));
      assign_id(m, &next);
      return fits32(size);
    });
    if (!ok) return false;
    r->size = static_cast<uint32_t>(size);
    r->align = align;
    return finish_aggregate(r);
  }

  // Key flag and id-ordered index of a struct, union, enum or bitmask. Built
  // for nested records too, so that a type expanded inline is indexed exactly
  // like the same type linked.
  bool finish_aggregate(cdr_meta *r) {
    if (r->member_count == 0) return true;
    for_each_member(r, [&](const cdr_meta *m) {
      if (m->key) r->has_key = 1;
      return true;
    });
    return build_index(r, r->type_name[0] != '\0' ? r->type_name : root_name_);
  }

  const char *root_name_;
  int indirect_ = 0;  // sequences entered above the record being computed
};

bool init_type(cdr_meta *meta, int depth) {
  if (meta->initialized) return true;
  if (depth > kCdrMaxDepth) return false;
  // A type that contains itself other than through a sequence has no layout
  // (and must not recurse without end).
  if (is_in_progress(meta)) return false;
  in_progress.push_back(meta);
  struct Pop {
    ~Pop() {
      in_progress.pop_back();
      // A failed outermost layout leaves nothing waiting for a later one.
      if (in_progress.empty()) deferred.clear();
    }
  } pop;
  if (!korvo::cdr_detail::validate_description(meta)) return false;
  Layout layout(meta->type_name);
  const bool ok = layout.compute(meta, depth) && layout.place(meta, 0, depth);
  if (!ok) return false;
  meta->initialized = 1;
  std::erase_if(deferred, [meta](const Deferred &d) {
    if (d.type != meta) return false;
    d.record->size = meta->size;
    d.record->align = meta->align;
    return true;
  });
  return true;
}

}  // namespace

extern "C" {

int32_t cdr_init(cdr_meta *meta) {
  if (meta == nullptr) return -1;
  const int32_t rc = korvo::guard(-2, [&] { return init_type(meta, 0) ? 0 : -1; });
  if (rc == -2) GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_FATAL, "Out of memory");
  return rc < 0 ? -1 : 0;
}

int32_t cdr_register_type(cdr_meta *meta, cdr_meta *dependency) {
  if (meta == nullptr || dependency == nullptr) return 0;
  const char *name = dependency->type_name;
  // An unnamed dependency would match every unnamed record.
  if (name[0] == '\0') return 1;
  // Only a record of the dependency's own kind stands for it: a record of
  // another kind that carries the same name (a primitive member given that
  // type name, a bitset named like a union) keeps its own layout, as its
  // storage is written by that layout and would be read as the other type's.
  const uint32_t kind = dependency->kind;
  const auto same = [name, kind](const cdr_meta *m) {
    return m->kind == kind && std::strncmp(m->type_name, name, 256) == 0;
  };
  if (meta->kind == CDR_KIND_STRUCT && meta->base != nullptr && same(meta->base)) {
    meta->base->linked_type = dependency;
  }
  if (meta->kind == CDR_KIND_UNION && meta->discriminator != nullptr && same(meta->discriminator)) {
    meta->discriminator->linked_type = dependency;
  }
  for (uint32_t i = 1; i < meta->subtree_count; ++i) {
    if (same(&meta[i])) meta[i].linked_type = dependency;
  }
  return 1;
}

int32_t cdr_register_member_type(cdr_meta *meta, const char *path, cdr_meta *dependency) {
  if (meta == nullptr || path == nullptr || dependency == nullptr) return 0;
  int32_t index = cdr_get_index(meta, path);
  if (index < 0) return 0;
  while (meta[index].kind == CDR_KIND_SEQUENCE || meta[index].kind == CDR_KIND_ARRAY ||
         meta[index].kind == CDR_KIND_ALIAS) {
    if (meta[index].member_count == 0 || index + 1 >= meta->subtree_count) return 0;
    index += 1;
  }
  cdr_meta *target = &meta[index];
  if ((target->kind != CDR_KIND_STRUCT && target->kind != CDR_KIND_UNION) || target->member_count != 0 ||
      std::strncmp(target->type_name, dependency->type_name, 256) != 0) {
    return 0;
  }
  target->linked_type = dependency;
  return 1;
}

void *cdr_alloc(const cdr_meta *meta) {
  if (meta == nullptr) return nullptr;
  return std::calloc(1, meta->size == 0 ? 1 : meta->size);
}

uint32_t cdr_data_size(const cdr_meta *meta) {
  return meta == nullptr ? 0 : meta->size;
}

}  // extern "C"
