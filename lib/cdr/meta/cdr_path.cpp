// Member paths: dotted names ("a.b", "u._d", "u._u.branch") resolved to a
// record index, or to a record and the byte offset of its storage; and the
// union branch a discriminator value selects.
#include "cdr_record.h"

#include <cstring>
#include <iterator>
#include <string_view>

namespace {

using korvo::cdr::for_each_member;
using korvo::cdr::resolve_type;

// A path split at ".", held in place: content filters resolve member paths
// for every sample they look at, and that must not allocate. No description
// nests deeper than kCdrMaxDepth, so a longer path names nothing.
class Segments {
 public:
  size_t size() const { return count_; }
  std::string_view operator[](size_t i) const { return at_[i]; }
  bool push_back(std::string_view segment) {
    if (count_ == std::size(at_)) return false;
    at_[count_++] = segment;
    return true;
  }

 private:
  std::string_view at_[kCdrMaxDepth];
  size_t count_ = 0;
};

// Splits a path at "."; false for an empty path or an empty segment.
bool split(const char *path, Segments *segments) {
  if (path == nullptr || *path == '\0') return false;
  std::string_view rest(path);
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    if (segment.empty() || !segments->push_back(segment)) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool named(const cdr_meta *m, std::string_view name) {
  return name.size() < sizeof(m->name) && std::strncmp(m->name, name.data(), name.size()) == 0 &&
         m->name[name.size()] == '\0';
}

// First direct member of `container` with that name, or null.
const cdr_meta *find_member(const cdr_meta *container, std::string_view name) {
  const cdr_meta *found = nullptr;
  for_each_member(container, [&](const cdr_meta *m) {
    if (!named(m, name)) return true;
    found = m;
    return false;
  });
  return found;
}

// Inline aliases only: the records of this array.
const cdr_meta *skip_inline_aliases(const cdr_meta *m) {
  for (int step = 0; step < kCdrMaxDepth && m->kind == CDR_KIND_ALIAS && m->member_count > 0; ++step) m = m + 1;
  return m;
}

// A member found in a container, with the offset of its storage counted from
// the storage the container's offset is relative to.
struct Found {
  const cdr_meta *member = nullptr;
  int64_t offset = 0;
};

// Searches a struct's members, then its base types' (a derived struct holds
// its base part at the start of its own storage).
bool find_in_struct(const cdr_meta *container, std::string_view name, int64_t storage, Found *out) {
  for (int step = 0; container != nullptr && step < kCdrMaxDepth; ++step) {
    if (const cdr_meta *m = find_member(container, name); m != nullptr) {
      *out = {m, storage + int64_t{m->offset} - int64_t{container->offset}};
      return true;
    }
    if (container->base == nullptr) return false;
    container = resolve_type(container->base);
  }
  return false;
}

// Walks a path through a laid-out description. With a sample, members held by
// pointer are followed into their values; without one, a path through them fails.
class FieldWalk {
 public:
  FieldWalk(const cdr_meta *meta, char *sample) : meta_(meta), storage_(sample) {}

  bool run(const char *path, cdr_field *field, void **storage) {
    Segments segments;
    if (meta_ == nullptr || !split(path, &segments)) return false;
    const cdr_meta *current = meta_;  // the record whose storage is at `offset`
    int64_t offset = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      const cdr_meta *container = resolve_type(current);
      if (container == nullptr) return false;
      Found found;
      if (container->kind == CDR_KIND_UNION) {
        if (segments[i] == "_d" && i + 1 == segments.size()) {
          return done(current->kind == CDR_KIND_UNION ? current : container, offset, field, storage);
        }
        if (segments[i] != "_u" || i + 1 == segments.size()) return false;
        ++i;
        const cdr_meta *branch = find_member(container, segments[i]);
        if (branch == nullptr) return false;
        found = {branch, offset + int64_t{branch->offset} - int64_t{container->offset}};
      } else if (container->kind != CDR_KIND_STRUCT || !find_in_struct(container, segments[i], offset, &found)) {
        return false;
      }
      if (found.offset < 0 || found.offset > INT64_C(0xFFFFFFFF)) return false;
      const bool last = i + 1 == segments.size();
      const bool union_itself = i + 2 == segments.size() && segments[i + 1] == "_d" &&
                                resolve_type(found.member) != nullptr &&
                                resolve_type(found.member)->kind == CDR_KIND_UNION;
      if (last || union_itself) {
        const cdr_meta *result = found.member;
        if (union_itself && result->kind != CDR_KIND_UNION) result = resolve_type(result);
        return done(result, found.offset, field, storage);
      }
      current = found.member;
      offset = found.offset;
      if (is_pointer(current)) {
        // The value lives in its own allocation: continue from there.
        if (storage_ == nullptr) return false;
        char *value = nullptr;
        std::memcpy(&value, storage_ + offset, sizeof value);
        if (value == nullptr) return false;
        // Offsets inside the value count from its start; its members'
        // recorded offsets are relative to resolve_type(current)'s offset.
        storage_ = value;
        offset = 0;
      }
    }
    return false;
  }

 private:
  bool done(const cdr_meta *record, int64_t offset, cdr_field *field, void **storage) {
    field->meta = record;
    field->offset = static_cast<uint32_t>(offset);
    if (storage != nullptr) *storage = storage_;
    return true;
  }

  const cdr_meta *meta_;
  char *storage_;
};

int32_t index_of(const cdr_meta *meta, const char *path) {
  Segments segments;
  if (meta == nullptr || !split(path, &segments)) return -1;
  const cdr_meta *end = meta + meta->subtree_count;
  const cdr_meta *current = meta;
  for (size_t i = 0; i < segments.size(); ++i) {
    const cdr_meta *container = skip_inline_aliases(current);
    const cdr_meta *found = nullptr;
    if (container->kind == CDR_KIND_UNION) {
      if (segments[i] == "_d" && i + 1 == segments.size()) return static_cast<int32_t>(current - meta);
      if (segments[i] != "_u" || i + 1 == segments.size()) return -1;
      found = find_member(container, segments[++i]);
    } else if (container->kind == CDR_KIND_STRUCT) {
      found = find_member(container, segments[i]);
    }
    if (found == nullptr || found >= end) return -1;
    current = found;
  }
  return static_cast<int32_t>(current - meta);
}

}  // namespace

extern "C" {

int32_t cdr_get_index(const cdr_meta *meta, const char *path) {
  // The walkers allocate nothing; the guard keeps any exception inside.
  return korvo::guard(-1, [&] { return index_of(meta, path); });
}

bool cdr_get_field(const cdr_meta *meta, const char *path, cdr_field *field) {
  if (field == nullptr) return false;
  *field = cdr_field{};
  if (korvo::guard(false, [&] { return FieldWalk(meta, nullptr).run(path, field, nullptr); })) return true;
  *field = cdr_field{};
  return false;
}

bool cdr_get_sample_field(const cdr_meta *meta, void *sample, const char *path, cdr_field *field, void **storage) {
  if (field == nullptr || storage == nullptr) return false;
  *field = cdr_field{};
  *storage = nullptr;
  if (sample == nullptr) return false;
  if (korvo::guard(false, [&] { return FieldWalk(meta, static_cast<char *>(sample)).run(path, field, storage); })) {
    return true;
  }
  *field = cdr_field{};
  *storage = nullptr;
  return false;
}

uint32_t cdr_get_offset(const cdr_meta *meta, const char *path) {
  cdr_field field;
  return cdr_get_field(meta, path, &field) ? field.offset : 0xFFFFFFFFu;
}

const cdr_meta *cdr_get_member_by_discriminator(const cdr_meta *union_meta, uint64_t value) {
  if (union_meta == nullptr) return nullptr;
  // Labels are compared at the discriminator's width: a label written as -1
  // for an 8-bit discriminator must match the byte 0xFF read from a sample.
  uint64_t mask = ~uint64_t{0};
  if (union_meta->kind == CDR_KIND_UNION && union_meta->discriminator != nullptr) {
    const uint32_t width = union_meta->discriminator->size;
    if (width == 1 || width == 2 || width == 4) mask = (uint64_t{1} << (8 * width)) - 1;
  }
  const cdr_meta *fallback = nullptr;
  const cdr_meta *selected = nullptr;
  for_each_member(union_meta, [&](const cdr_meta *branch) {
    if (is_default(branch)) {
      fallback = branch;
      return true;
    }
    const uint32_t n = cdr_sequence_length(branch->labels);
    for (uint32_t i = 0; i < n; ++i) {
      if ((cdr_sequence_get_u64(branch->labels, i) & mask) == (value & mask)) {
        selected = branch;
        return false;
      }
    }
    return true;
  });
  return selected != nullptr ? selected : fallback;
}

}  // extern "C"
