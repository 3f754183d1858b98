// Compiled plans of the XCDR walkers: every structure record of a type (its
// own records, linked types and bases) that is not mutable gets its member
// list flattened once, with the base chain first and each member classified,
// and runs of plain values whose sample memory is their wire image merged.
//
// A run is only merged where no wire padding can fall inside it: its values
// lie back to back in sample memory, and each one's offset from the run's
// start is a multiple of its wire alignment in that version (XCDR2 aligns
// 8-byte values to 4, XCDR1 to 8). The walkers copy a run at once only when
// the byte order is the machine's and the cursor sits on the run's largest
// alignment; otherwise they walk its members one by one as without a plan.
//
// From the runs and members, each structure gets a program per version: one
// instruction per run or member, with its wire alignment, bound and the plan
// of any structure it holds resolved once, so that the encoder and decoder
// run a flat loop instead of walking the description. A structure whose
// program has no DHEADER and nothing nested is flat: the elements of a
// sequence of it run inside the loop of the sequence's holder.
#include "xcdr_codec.h"

#include <korvodds/cdr_sample.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace korvo::xcdr;

// One member of a structure's flattened member list (base chain first), with
// what the walkers would work out on every call.
struct PlanStep {
  enum Kind : uint8_t { kPlain, kString, kOther };
  const cdr_meta *member;
  uint32_t slot;     // byte offset of the member's storage in the structure's storage
  uint32_t maximum;  // string: the member's bound
  uint8_t size;      // plain: cdr_size
  uint8_t align;     // plain: cdr_align
  Kind kind;
};

// A range of steps: a run of plain values whose sample memory is the wire
// image, or one member.
struct PlanOp {
  uint32_t first;
  uint32_t count;
  uint32_t offset;   // run: slot of the first value
  uint32_t length;   // run: bytes of the run
  uint8_t align;     // run: alignment of the first value
  uint8_t run_mask;  // run: largest alignment inside the run minus 1
  bool run;
};

// Most structure records one plan covers; the rest are walked without one.
constexpr size_t kMaxPlannedStructs = 256;

// A plain value whose sample storage is exactly its wire bytes.
bool runnable(const PlanStep &step) {
  const cdr_meta *m = step.member;
  return step.kind == PlanStep::kPlain && m->size == m->cdr_size && valid_width(m->cdr_size) &&
         valid_width(m->cdr_align);
}

std::vector<PlanOp> merge_runs(const std::vector<PlanStep> &steps, uint32_t max_align) {
  std::vector<PlanOp> ops;
  const auto wire_align = [max_align](const PlanStep &s) { return std::min<uint32_t>(s.member->cdr_align, max_align); };
  const auto n = static_cast<uint32_t>(steps.size());
  for (uint32_t i = 0; i < n;) {
    const PlanStep &first = steps[i];
    uint32_t j = i + 1;
    uint32_t largest = 0;
    if (runnable(first)) {
      largest = wire_align(first);
      while (j < n) {
        const PlanStep &prev = steps[j - 1];
        const PlanStep &next = steps[j];
        if (!runnable(next) || next.slot != prev.slot + prev.member->size ||
            (next.slot - first.slot) % wire_align(next) != 0) {
          break;
        }
        largest = std::max(largest, wire_align(next));
        ++j;
      }
    }
    PlanOp op{};
    op.first = i;
    op.count = j - i;
    if (op.count >= 2) {
      const PlanStep &last = steps[j - 1];
      op.run = true;
      op.offset = first.slot;
      op.length = last.slot + last.member->size - first.slot;
      op.align = static_cast<uint8_t>(wire_align(first));
      op.run_mask = static_cast<uint8_t>(largest - 1);
    }
    ops.push_back(op);
    i = j;
  }
  return ops;
}

// The flattened member list of a structure; false when its description
// cannot be walked.
bool flatten(const cdr_meta *t, std::vector<PlanStep> &steps) {
  const int32_t rc = walk_struct(t, [&](const cdr_meta *m, const cdr_meta *container) {
    PlanStep step{};
    step.member = m;
    step.slot = m->offset - container->offset;
    if (is_inline_plain(m) && m->cdr_size <= UINT8_MAX) {
      step.kind = PlanStep::kPlain;
      step.size = static_cast<uint8_t>(m->cdr_size);
      step.align = m->cdr_align;
    } else if (is_simple_member(m) && m->kind == CDR_KIND_STRING) {
      step.kind = PlanStep::kString;
      step.maximum = m->maximum;
    } else {
      step.kind = PlanStep::kOther;
    }
    steps.push_back(step);
    return CDR_OK;
  });
  return rc == CDR_OK;
}

// ---- Encoding programs -------------------------------------------------------

uint8_t mask_of(uint32_t align, uint32_t max_align) {
  const uint32_t a = std::min(align, max_align);
  return static_cast<uint8_t>(a <= 1 ? 0 : a - 1);
}

// The instruction for one plain value, or kMember when its storage and wire
// sizes differ or its alignment is wider than the value.
PlanInsn scalar(const PlanStep &step, uint32_t max_align) {
  PlanInsn in{};
  in.member = step.member;
  in.slot = step.slot;
  in.op = PlanInsn::kMember;
  const uint8_t mask = mask_of(step.align, max_align);
  if (step.kind != PlanStep::kPlain || mask >= step.size) return in;
  switch (step.size) {
    case 1:
      in.op = PlanInsn::kScalar1;
      break;
    case 2:
      in.op = PlanInsn::kScalar2;
      break;
    case 4:
      in.op = PlanInsn::kScalar4;
      break;
    case 8:
      in.op = PlanInsn::kScalar8;
      break;
    default:
      return in;
  }
  in.size = step.size;
  in.align_mask = mask;
  return in;
}

// The instruction for a member that is neither plain nor a simple string:
// sequences of primitives or of planned structures, planned structures held
// inline; kMember for everything else.
PlanInsn composite(const xcdr_plan &plan, const PlanStep &step, uint32_t max_align) {
  PlanInsn in{};
  in.member = step.member;
  in.slot = step.slot;
  in.op = PlanInsn::kMember;
  const cdr_meta *m = step.member;
  if ((m->flags & (CDR_FLAG_EXTERNAL | CDR_FLAG_OPTIONAL | CDR_FLAG_NON_SERIALIZED)) != 0) return in;
  const cdr_meta *t = value_type(m);
  if (t == nullptr) return in;
  if (t->kind == CDR_KIND_STRUCT) {
    if ((in.sub = plan.find(t)) != nullptr) in.op = PlanInsn::kStruct;
    return in;
  }
  if (t->kind != CDR_KIND_SEQUENCE) return in;
  const cdr_meta *element = t + 1;
  const cdr_meta *et = value_type(element);
  if (et == nullptr || held_by_pointer(element)) return in;
  in.bound = t->maximum;
  if (cdr_type_is_primitive(et->kind) && is_plain_value(et->kind) && !sequence_uses_slots(element, et) &&
      element->size == et->cdr_size && valid_width(et->cdr_size) && mask_of(et->cdr_align, max_align) < et->cdr_size) {
    in.op = PlanInsn::kSeqPlain;
    in.size = static_cast<uint8_t>(et->cdr_size);
    in.align_mask = mask_of(et->cdr_align, max_align);
  } else if (et->kind == CDR_KIND_STRUCT && !wire_empty(et, max_align == 4, true) &&
             (in.sub = plan.find(et)) != nullptr) {
    // Elements without wire bytes are counted against a cap: the walker's way.
    in.op = PlanInsn::kSeqStruct;
  }
  return in;
}

bool nests(const PlanInsn &in) {
  return in.op == PlanInsn::kSeqStruct || in.op == PlanInsn::kStruct || in.op == PlanInsn::kMember;
}

void compile_code(const xcdr_plan &plan, StructPlan &p, const std::vector<PlanStep> &steps) {
  for (int v = 0; v < 2; ++v) {
    const uint32_t max_align = v == 0 ? 8 : 4;
    std::vector<PlanInsn> &code = p.code[v];
    p.flat[v] = v == 0 || p.extensibility == CDR_EXTENSIBILITY_FINAL;
    for (const PlanOp &op : merge_runs(steps, max_align)) {
      if (op.run) {
        PlanInsn run{};
        run.op = PlanInsn::kRun;
        run.slot = op.offset;
        run.length = op.length;
        run.align_mask = mask_of(op.align, max_align);
        run.run_mask = op.run_mask;
        run.skip = op.count;
        run.member = steps[op.first].member;
        code.push_back(run);
      }
      for (uint32_t i = op.first; i < op.first + op.count; ++i) {
        const PlanStep &step = steps[i];
        if (step.kind == PlanStep::kPlain) {
          code.push_back(scalar(step, max_align));
        } else if (step.kind == PlanStep::kString) {
          PlanInsn in{};
          in.op = PlanInsn::kString;
          in.member = step.member;
          in.slot = step.slot;
          in.bound = step.maximum;
          code.push_back(in);
        } else {
          code.push_back(composite(plan, step, max_align));
        }
      }
    }
    for (const PlanInsn &in : code) p.flat[v] = p.flat[v] && !nests(in);
  }
}

class Compiler {
 public:
  explicit Compiler(xcdr_plan &plan) : plan_(plan) {}

  // Every structure record of the description that starts at `root`, then
  // of the descriptions it links to.
  void description(const cdr_meta *root) {
    if (root == nullptr || std::find(seen_.begin(), seen_.end(), root) != seen_.end()) return;
    seen_.push_back(root);
    const uint32_t count = root->subtree_count == 0 ? 1 : root->subtree_count;
    for (uint32_t i = 0; i < count; ++i) {
      const cdr_meta *r = root + i;
      if (r->linked_type != nullptr) description(r->linked_type);
      if (r->kind == CDR_KIND_STRUCT && r->base != nullptr) description(r->base);
      if (r->kind == CDR_KIND_STRUCT && r->linked_type == nullptr && r->extensibility < CDR_EXTENSIBILITY_MUTABLE &&
          plan_.structs.size() < kMaxPlannedStructs) {
        std::vector<PlanStep> steps;
        if (!flatten(r, steps)) continue;
        StructPlan p{};
        p.type = r;
        p.extensibility = r->extensibility;
        plan_.structs.push_back(std::move(p));
        steps_.push_back(std::move(steps));
      }
    }
  }

  // The programs, once every structure has its plan (they point at each
  // other's).
  void programs() {
    for (size_t i = 0; i < plan_.structs.size(); ++i) compile_code(plan_, plan_.structs[i], steps_[i]);
  }

 private:
  xcdr_plan &plan_;
  std::vector<const cdr_meta *> seen_;
  std::vector<std::vector<PlanStep>> steps_;  // of each structure in plan_.structs
};

void find_whole(xcdr_plan &plan) {
  const cdr_meta *meta = plan.meta;
  const StructPlan *p = plan.find(meta);
  for (int v = 0; v < 2; ++v) {
    plan.whole[v] = false;
    plan.whole_length[v] = 0;
    if (p == nullptr || held_by_pointer(meta) || meta->extensibility != CDR_EXTENSIBILITY_FINAL) continue;
    // One run covering every member: the run and its scalars, nothing else.
    const std::vector<PlanInsn> &code = p->code[v];
    if (!code.empty() && code[0].op == PlanInsn::kRun && code.size() == 1 + size_t{code[0].skip} && code[0].slot == 0 &&
        code[0].length <= meta->size) {
      plan.whole[v] = true;
      plan.whole_length[v] = code[0].length;
    }
  }
}

// What a decode into a sample that held an earlier one keeps: the slots of
// the top-level sequences of primitive values, and whether anything else in
// the sample may own memory.
void find_kept(xcdr_plan &plan) {
  plan.kept_slots.clear();
  plan.reuse_clears = true;
  if (plan.root == nullptr) return;
  bool others = false;
  for (const std::vector<PlanInsn> &code : plan.root->code) {
    for (const PlanInsn &in : code) {
      if (in.op == PlanInsn::kRun || in.op == PlanInsn::kScalar1 || in.op == PlanInsn::kScalar2 ||
          in.op == PlanInsn::kScalar4 || in.op == PlanInsn::kScalar8)
        continue;
      if (in.op != PlanInsn::kSeqPlain) {
        others = true;
        continue;
      }
      if (std::find(plan.kept_slots.begin(), plan.kept_slots.end(), in.slot) != plan.kept_slots.end()) continue;
      if (plan.kept_slots.size() < KeptSequences::kMax) {
        plan.kept_slots.push_back(in.slot);
      } else {
        others = true;
      }
    }
  }
  plan.reuse_clears = others;
}

// The holder written from the key fields (see xcdr_plan::key_direct).
void write_key_fields(const xcdr_plan &plan, const uint8_t *sample, uint8_t holder[XCDR_KEYHASH_LENGTH]) {
  std::memset(holder, 0, XCDR_KEYHASH_LENGTH);
  for (uint8_t i = 0; i < plan.key_count; ++i) {
    const xcdr_plan::KeyField &f = plan.key_fields[i];
    const uint8_t *value = sample + f.slot;
    for (uint8_t b = 0; b < f.size; ++b) holder[f.at + b] = value[f.size - 1 - b];  // big endian
  }
}

bool direct_key_kind(uint32_t kind) {
  switch (kind) {
    case CDR_KIND_INT8:
    case CDR_KIND_UINT8:
    case CDR_KIND_INT16:
    case CDR_KIND_UINT16:
    case CDR_KIND_INT32:
    case CDR_KIND_UINT32:
    case CDR_KIND_INT64:
    case CDR_KIND_UINT64:
    case CDR_KIND_FLOAT:
    case CDR_KIND_DOUBLE:
      return true;
    default:
      return false;
  }
}

// The key holder from a payload whose key values lie at the plan's fixed
// offsets (see xcdr_plan::key_wire), or -1: another encapsulation, a body
// too short for them, a DHEADER that does not cover them.
int32_t key_fields_of_payload(const xcdr_plan &plan, const uint8_t *payload, uint64_t size,
                              uint8_t holder[XCDR_KEYHASH_LENGTH]) {
  if (!plan.key_direct || size < 4 || payload[0] != 0) return -1;
  const uint8_t id = payload[1];
  const bool little = (id & 1) != 0;
  uint32_t v;
  bool delimited = false;
  switch (id) {
    case XCDR_ID_CDR_BE:
    case XCDR_ID_CDR_LE:
      v = 0;
      break;
    case XCDR_ID_CDR2_BE:
    case XCDR_ID_CDR2_LE:
      v = 1;
      break;
    case XCDR_ID_D_CDR2_BE:
    case XCDR_ID_D_CDR2_LE:
      v = 1;
      delimited = true;
      break;
    default:
      return -1;
  }
  if (!plan.key_wire[v] || delimited != (v == 1 && plan.encoding[1] == XCDR_ENCODING_DELIMITED)) return -1;
  const uint8_t *body = payload + 4;
  uint64_t limit = size - 4;
  if (delimited) {
    if (limit < 4) return -1;
    uint32_t dheader;
    std::memcpy(&dheader, body, 4);
    if (!little) dheader = __builtin_bswap32(dheader);
    if (dheader > limit - 4) return -1;
    limit = 4 + uint64_t(dheader);
  }
  std::memset(holder, 0, XCDR_KEYHASH_LENGTH);
  for (uint8_t i = 0; i < plan.key_count; ++i) {
    const xcdr_plan::KeyField &f = plan.key_fields[i];
    if (uint64_t(f.wire[v]) + f.size > limit) return -1;
    const uint8_t *value = body + f.wire[v];
    for (uint8_t b = 0; b < f.size; ++b) holder[f.at + b] = little ? value[f.size - 1 - b] : value[b];
  }
  return plan.key_length;
}

// Where each key value lies in the body of a payload of each version, when
// every member before it is a plain value of its own (members in
// declaration order, aligned to at most 8 in XCDR1 and 4 in XCDR2, after
// the DHEADER of a delimited structure); `key_wire[v]` stays false
// otherwise.
void find_key_wire(xcdr_plan &plan, const cdr_meta *const *key_members) {
  const cdr_meta *t = plan.meta;
  for (uint32_t v = 0; v < 2; ++v) {
    plan.key_wire[v] = false;
    if (!plan.has_encoding[v]) continue;
    const uint32_t encoding = plan.encoding[v];
    if (encoding != XCDR_ENCODING_PLAIN && encoding != XCDR_ENCODING_DELIMITED) continue;
    const uint32_t max_align = v == 0 ? 8 : 4;
    uint64_t at = encoding == XCDR_ENCODING_DELIMITED ? 4 : 0;
    uint8_t placed = 0;
    korvo::cdr::for_each_member(t, [&](const cdr_meta *m) {
      if (!is_inline_plain(m)) return false;
      const uint32_t align = std::min<uint32_t>(m->cdr_align == 0 ? 1 : m->cdr_align, max_align);
      at = (at + align - 1) / align * align;
      for (uint8_t i = 0; i < plan.key_count; ++i) {
        if (key_members[i] == m) {
          plan.key_fields[i].wire[v] = static_cast<uint32_t>(at);
          ++placed;
        }
      }
      at += m->cdr_size;
      return placed < plan.key_count && at < UINT32_MAX;
    });
    plan.key_wire[v] = placed == plan.key_count;
  }
}

// The body of `sample` in version v + 1 and the given byte order behind a
// matching encapsulation header, written by the walker without logging;
// empty when it cannot be written.
std::vector<uint8_t> probe_payload(const xcdr_plan &plan, const void *sample, uint32_t v, uint32_t endian) {
  const uint32_t version = v + 1;
  const uint32_t encoding = plan.encoding[v];
  xcdr_buffer counting{};
  counting.mode = XCDR_BUFFER_FLAT;
  counting.capacity = UINT64_MAX;
  xcdr_stream s;
  xcdr_stream_init(&s, endian, version, encoding, &counting);
  if (encode_member(s, sample, plan.meta) != CDR_OK || s.cursor > (uint64_t(1) << 20)) return {};
  std::vector<uint8_t> payload(4 + s.cursor);
  uint8_t header[4];
  if (xcdr_get_enc_header(version, encoding, endian, header) != CDR_OK) return {};
  std::memcpy(payload.data(), header, 4);
  xcdr_buffer body{};
  body.mode = XCDR_BUFFER_FLAT;
  body.data = payload.data() + 4;
  body.capacity = payload.size() - 4;
  xcdr_stream_init(&s, endian, version, encoding, &body);
  if (encode_member(s, sample, plan.meta) != CDR_OK) return {};
  return payload;
}

// Works out the key fields of a keyed top-level structure without a base,
// then checks them against the walker on a sample whose key bytes all
// differ: the direct holder is used only where both write the same bytes,
// and the holder from a payload only where the walker's payloads of that
// version, in both byte orders, give it back.
void find_key_fields(xcdr_plan &plan) {
  plan.key_wire[0] = plan.key_wire[1] = false;
  plan.key_direct = false;
  plan.key_count = 0;
  plan.key_length = 0;
  const cdr_meta *t = plan.meta;
  if (plan.root == nullptr || t->has_key == 0 || t->base != nullptr) return;
  uint32_t at = 0;
  const cdr_meta *key_members[xcdr_plan::kKeyFields] = {};
  const int32_t walked = walk_key_members(t, [&](const cdr_meta *m, const cdr_meta *container) {
    if (container != t || !is_inline_plain(m) || !direct_key_kind(m->kind) || m->size != m->cdr_size ||
        plan.key_count == xcdr_plan::kKeyFields)
      return int32_t{CDR_NOT_IMPLEMENTED};
    const uint32_t align = std::min<uint32_t>(m->cdr_align == 0 ? 1 : m->cdr_align, 4);
    at = (at + align - 1) / align * align;
    if (at + m->cdr_size > XCDR_KEYHASH_LENGTH) return int32_t{CDR_NOT_IMPLEMENTED};
    key_members[plan.key_count] = m;
    plan.key_fields[plan.key_count++] =
        xcdr_plan::KeyField{m->offset - t->offset, static_cast<uint8_t>(m->cdr_size), static_cast<uint8_t>(at), {0, 0}};
    at += m->cdr_size;
    return int32_t{CDR_OK};
  });
  if (walked != CDR_OK || plan.key_count == 0) return;
  plan.key_length = static_cast<uint8_t>(at);

  const std::unique_ptr<void, void (*)(void *)> probe(std::calloc(1, t->size == 0 ? 1 : t->size), std::free);
  if (probe == nullptr) return;
  auto *bytes = static_cast<uint8_t *>(probe.get());
  uint8_t next = 1;
  for (uint8_t i = 0; i < plan.key_count; ++i) {
    for (uint8_t b = 0; b < plan.key_fields[i].size; ++b) bytes[plan.key_fields[i].slot + b] = next++;
  }
  uint8_t walker[64] = {};
  xcdr_buffer description{};
  description.mode = XCDR_BUFFER_FLAT;
  description.data = walker;
  description.capacity = sizeof walker;
  xcdr_stream s;
  xcdr_stream_init(&s, XCDR_BIG_ENDIAN, XCDR_VERSION_2, XCDR_ENCODING_PLAIN, &description);
  if (encode_keyholder(s, bytes, t) != CDR_OK || s.cursor != plan.key_length) return;
  uint8_t direct[XCDR_KEYHASH_LENGTH];
  write_key_fields(plan, bytes, direct);
  plan.key_direct = std::memcmp(walker, direct, plan.key_length) == 0;
  if (!plan.key_direct) return;

  find_key_wire(plan, key_members);
  for (uint32_t v = 0; v < 2; ++v) {
    for (const uint32_t endian : {XCDR_LITTLE_ENDIAN, XCDR_BIG_ENDIAN}) {
      if (!plan.key_wire[v]) break;
      const std::vector<uint8_t> payload = probe_payload(plan, bytes, v, endian);
      uint8_t taken[XCDR_KEYHASH_LENGTH];
      plan.key_wire[v] = !payload.empty() &&
                         key_fields_of_payload(plan, payload.data(), payload.size(), taken) == plan.key_length &&
                         std::memcmp(taken, direct, XCDR_KEYHASH_LENGTH) == 0;
    }
  }
}

}  // namespace

extern "C" {

xcdr_plan *xcdr_plan_create(const cdr_meta *meta) {
  if (meta == nullptr || meta->initialized == 0) return nullptr;
  return korvo::guard<xcdr_plan *>(nullptr, [&] {
    auto plan = std::make_unique<xcdr_plan>();
    plan->meta = meta;
    Compiler compiler(*plan);
    compiler.description(meta);
    compiler.programs();
    find_whole(*plan);
    plan->root = meta->kind == CDR_KIND_STRUCT && meta->linked_type == nullptr && !held_by_pointer(meta)
                     ? plan->find(meta)
                     : nullptr;
    for (uint32_t v = 0; v < 2; ++v) {
      plan->has_encoding[v] = xcdr_get_encoding_type(meta, v + 1, &plan->encoding[v]) == CDR_OK;
    }
    find_kept(*plan);
    find_key_fields(*plan);
    return plan.release();
  });
}

void xcdr_plan_free(xcdr_plan *plan) {
  delete plan;
}

int32_t xcdr_plan_keyholder(const xcdr_plan *plan, const void *sample, uint8_t holder[XCDR_KEYHASH_LENGTH]) {
  if (plan == nullptr || sample == nullptr || holder == nullptr || !plan->key_direct) return -1;
  write_key_fields(*plan, static_cast<const uint8_t *>(sample), holder);
  return plan->key_length;
}

int32_t xcdr_plan_keyholder_of_payload(const xcdr_plan *plan, const void *payload, uint32_t size,
                                       uint8_t holder[XCDR_KEYHASH_LENGTH]) {
  if (plan == nullptr || payload == nullptr || holder == nullptr) return -1;
  return key_fields_of_payload(*plan, static_cast<const uint8_t *>(payload), size, holder);
}

}  // extern "C"
