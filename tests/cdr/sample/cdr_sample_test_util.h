// Helpers of the sample-memory and accessor tests: a type linked to its
// dependencies and laid out, and record indexes by path.
#pragma once

#include "cdr/meta/cdr_test_util.h"

#include <initializer_list>
#include <string>

namespace korvo::cdr::test {

// `text` parsed, linked to each dependency (laid out already) and laid out;
// null when any step fails.
inline Meta linked(const std::string &text, std::initializer_list<const Meta *> dependencies) {
  Meta meta = create(text);
  if (!meta) return meta;
  for (const Meta *d : dependencies) {
    if (d == nullptr || !*d) return Meta();
    cdr_register_type(meta.get(), d->get());
  }
  if (cdr_init(meta.get()) != 0) return Meta();
  return meta;
}

// Record index of a member path (for the record-index accessors).
inline uint16_t index_of(const Meta &meta, const std::string &path) {
  return static_cast<uint16_t>(cdr_get_index(meta.get(), path.c_str()));
}

}  // namespace korvo::cdr::test
