// Shared by the type-identifier and type-object tests: descriptions parsed
// from metastrings and identifiers and type objects released on scope exit.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <korvodds/cdr.h>
#include <korvodds/cdr_sample.h>

#include "typeobject.h"

namespace korvo::xtypes::test {

struct MetaFree {
  void operator()(cdr_meta *m) const { cdr_free_meta(m); }
};
using Meta = std::unique_ptr<cdr_meta, MetaFree>;

// The text form keeps no bound for a sequence or a wide string (they parse
// as unbounded); `bound`, when not 0, is set on record 0 as a description
// built by other means carries it.
inline Meta parse(const char *text, uint32_t bound = 0) {
  cdr_meta *m = nullptr;
  EXPECT_GT(cdr_parse(&m, text), 0) << text;
  if (m != nullptr && bound != 0) m->maximum = bound;
  return Meta(m);
}

struct IdFree {
  void operator()(void *p) const { TypeIdentifier_free(p); }
};
using Id = std::unique_ptr<void, IdFree>;

struct ObjectFree {
  void operator()(void *p) const { cdr_free(type_object_meta(), p); }
};
using Object = std::unique_ptr<void, ObjectFree>;

inline dds_TypeConsistencyEnforcementQosPolicy policy(bool ignore_sequence_bounds = false,
                                                      bool ignore_string_bounds = false,
                                                      bool ignore_member_names = false) {
  dds_TypeConsistencyEnforcementQosPolicy p{};
  p.ignore_sequence_bounds = ignore_sequence_bounds ? 1 : 0;
  p.ignore_string_bounds = ignore_string_bounds ? 1 : 0;
  p.ignore_member_names = ignore_member_names ? 1 : 0;
  return p;
}

}  // namespace korvo::xtypes::test
