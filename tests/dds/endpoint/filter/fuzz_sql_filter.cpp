// Fuzz target: a filter expression as a peer could send it, parsed and, when
// it parses, evaluated against one sample of a type with every kind of member
// the evaluator reads (with two expression parameters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korvodds/cdr.h>
#include <korvodds/cdr_access.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/dcps_seq.h>

#include "sql_filter.h"

namespace {

struct Fixture {
  cdr_meta *meta = nullptr;
  void *sample = nullptr;
  dds_StringSeq *params = nullptr;

  Fixture() {
    if (cdr_parse(&meta,
                  "!a{(type=T,member=10)i(name=x)'(name=s)'(name=ns)z(name=b)f(name=f)"
                  "e(type=Color,member=2,bit_bound=32,name=color)z(name=RED,value=0)z(name=GREEN,value=1)"
                  "<(name=seq)i()[(dimension=3,name=arr)i(){(type=Inner,member=2,name=inner)i(name=y)'(name=name)"
                  "{(type=OInner,member=1,name=oinner,optional)i(name=z)") <= 0) {
      std::abort();
    }
    sample = cdr_alloc(meta);
    cdr_field f{};
    void *st = nullptr;
    if (cdr_get_sample_field(meta, sample, "s", &f, &st)) cdr_field_set_string(&f, st, strdup("abc"));
    if (cdr_get_sample_field(meta, sample, "x", &f, &st)) cdr_field_set_s32(&f, st, 5);
    cdr_sequence *seq = cdr_sequence_create(2, 4);
    cdr_sequence_add_s32(seq, 1);
    cdr_sequence_add_s32(seq, 2);
    if (cdr_get_sample_field(meta, sample, "seq", &f, &st)) cdr_field_set_sequence(&f, st, seq);
    params = dds_StringSeq_create(2);
    dds_StringSeq_add(params, strdup("10"));
    dds_StringSeq_add(params, strdup("a*"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Fixture fixture;
  const std::string text(reinterpret_cast<const char *>(data), size);  // ends at the first 0 byte
  struct ast *tree = dds_sql_parse(text.c_str());
  if (tree != nullptr) {
    const dds_sql_context context{text.c_str(), tree, fixture.sample, fixture.meta, fixture.params};
    (void)dds_sql_eval_FilterExpression(&context);
    ast_recursive_delete(tree);
  }
  return 0;
}
