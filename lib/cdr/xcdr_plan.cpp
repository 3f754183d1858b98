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
#include "xcdr_internal.h"

#include <memory>
#include <new>

namespace {

using namespace korvo::xcdr;

// Most structure records one plan covers; the rest are walked without one.
constexpr size_t kMaxPlannedStructs = 256;

bool power_of_two_upto_8(uint32_t v) { return v == 1 || v == 2 || v == 4 || v == 8; }

// A plain value whose sample storage is exactly its wire bytes.
bool runnable(const PlanStep &step) {
  const cdr_meta *m = step.member;
  return step.kind == PlanStep::kPlain && m->size == m->cdr_size && power_of_two_upto_8(m->cdr_size) &&
         power_of_two_upto_8(m->cdr_align);
}

void merge_runs(StructPlan &p, uint32_t max_align, std::vector<PlanOp> &ops) {
  const auto wire_align = [max_align](const PlanStep &s) { return std::min<uint32_t>(s.member->cdr_align, max_align); };
  const auto n = static_cast<uint32_t>(p.steps.size());
  for (uint32_t i = 0; i < n;) {
    const PlanStep &first = p.steps[i];
    uint32_t j = i + 1;
    uint32_t largest = 0;
    if (runnable(first)) {
      largest = wire_align(first);
      while (j < n) {
        const PlanStep &prev = p.steps[j - 1];
        const PlanStep &next = p.steps[j];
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
      const PlanStep &last = p.steps[j - 1];
      op.run = true;
      op.offset = first.slot;
      op.length = last.slot + last.member->size - first.slot;
      op.align = static_cast<uint8_t>(wire_align(first));
      op.run_mask = static_cast<uint8_t>(largest - 1);
    }
    ops.push_back(op);
    i = j;
  }
}

bool compile_struct(const cdr_meta *t, StructPlan &p) {
  p.type = t;
  p.extensibility = t->extensibility;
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
    p.steps.push_back(step);
    return CDR_OK;
  });
  if (rc != CDR_OK) return false;
  merge_runs(p, 8, p.ops[0]);
  merge_runs(p, 4, p.ops[1]);
  return true;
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
        StructPlan p;
        if (compile_struct(r, p)) plan_.structs.push_back(std::move(p));
      }
    }
  }

 private:
  xcdr_plan &plan_;
  std::vector<const cdr_meta *> seen_;
};

void find_whole(xcdr_plan &plan) {
  const cdr_meta *meta = plan.meta;
  const StructPlan *p = plan.find(meta);
  for (int v = 0; v < 2; ++v) {
    plan.whole[v] = false;
    plan.whole_length[v] = 0;
    if (p == nullptr || held_by_pointer(meta) || meta->extensibility != CDR_EXTENSIBILITY_FINAL) continue;
    const std::vector<PlanOp> &ops = p->ops[v];
    if (ops.size() == 1 && ops[0].run && ops[0].offset == 0 && ops[0].length <= meta->size) {
      plan.whole[v] = true;
      plan.whole_length[v] = ops[0].length;
    }
  }
}

}  // namespace

extern "C" {

xcdr_plan *xcdr_plan_create(const cdr_meta *meta) {
  if (meta == nullptr || meta->initialized == 0) return nullptr;
  try {
    auto plan = std::make_unique<xcdr_plan>();
    plan->meta = meta;
    Compiler(*plan).description(meta);
    find_whole(*plan);
    return plan.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void xcdr_plan_free(xcdr_plan *plan) { delete plan; }

}  // extern "C"
