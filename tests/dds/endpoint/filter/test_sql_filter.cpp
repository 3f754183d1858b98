// Filter language: parse results and tree shapes of expressions, and their
// truth over two samples of one type, from one table each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvodds/cdr.h>
#include <korvodds/cdr_access.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/dcps_seq.h>

#include "alloc_failure.h"
#include "dds_sql_rules.h"
#include "sql_filter.h"
#include "str_cat.h"

namespace korvo::dds::test {
namespace {

// Every kind the evaluator reads: scalars, strings (one null), an enum,
// sequences, an array, a nested struct, an optional scalar and an optional
// struct, and a member named E for "NOTE = 1".
constexpr const char *kType =
    "!a{(type=T,member=17)i(name=x)'(name=s)'(name=ns)z(name=b)f(name=f)d(name=d)c(name=ch)"
    "e(type=Color,member=2,bit_bound=32,name=color)z(name=RED,value=0)z(name=GREEN,value=1)"
    "<(name=seq)i()<(name=sseq)'()[(dimension=3,name=arr)i()"
    "{(type=Inner,member=2,name=inner)i(name=y)'(name=name)"
    "i(name=opt,optional){(type=OInner,member=1,name=oinner,optional)i(name=z)"
    "i(name=E)B(name=oct)l(name=big)";

struct Ast {
  explicit Ast(const char *text) : tree(dds_sql_parse(text)) {}
  ~Ast() { ast_recursive_delete(tree); }
  Ast(const Ast &) = delete;
  Ast &operator=(const Ast &) = delete;
  struct ast *tree;
};

// "Kind(child child ...)", operands as Kind'text'; the root's one child only.
std::string shape(const struct ast *a, const char *text) {
  const ast_tree *t = a->data.tree;
  std::string s = dds_sql_type_strings[t->type];
  if (t->type == DDS_SQL_FIELDNAME || t->type == DDS_SQL_Parameter) {
    return s + "'" + std::string(text + t->start, t->end - t->start) + "'";
  }
  std::string kids;
  for (size_t i = 0; t->children != nullptr && i < t->children->count; ++i) {
    const auto *c = static_cast<const struct ast *>(t->children->items[i]);
    if (c->kind != PEG_NODE_TREE) continue;
    if (!kids.empty()) kids += ' ';
    kids += shape(c, text);
  }
  return kids.empty() ? s : s + "(" + kids + ")";
}

struct ShapeCase {
  const char *expression;
  const char *shape;  // null: refused
};

const ShapeCase kShapes[] = {
    {"a = 1 AND b <> 'x' OR NOT (c > 2.5)",
     "ORCondition(AndCondition(ComparisonPredicate(FIELDNAME'a' RELOP_EQ Parameter'1') AND "
     "ComparisonPredicate(FIELDNAME'b' RELOP_NEQ Parameter''x'')) OR "
     "Condition(NOT ComparisonPredicate(FIELDNAME'c' RELOP_GT Parameter'2.5')))"},
    {"NOTE = 1", "Condition(NOT ComparisonPredicate(FIELDNAME'E' RELOP_EQ Parameter'1'))"},
    {"NOTx = 1", "Condition(NOT ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter'1'))"},
    {"x = 1 and y = 2 Or z like 'q*'",
     "ORCondition(AndCondition(ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter'1') AND "
     "ComparisonPredicate(FIELDNAME'y' RELOP_EQ Parameter'2')) OR "
     "ComparisonPredicate(FIELDNAME'z' RELOP_LIKE Parameter''q*''))"},
    {"x between 1 and 2", "BetweenPredicate(FIELDNAME'x' BEETWEEN Range(Parameter'1' AND Parameter'2'))"},
    {"x NOT BETWEEN -1 AND 2.5", "BetweenPredicate(FIELDNAME'x' NOT_BEETWEEN Range(Parameter'-1' AND Parameter'2.5'))"},
    {"((x = 1))", "ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter'1')"},
    {"%0 < x", "ComparisonPredicate(Parameter'%0' RELOP_LT FIELDNAME'x')"},
    {"a.b >= c", "ComparisonPredicate(FIELDNAME'a.b' RELOP_GE FIELDNAME'c')"},
    {"x != 1", "ComparisonPredicate(FIELDNAME'x' RELOP_NEQ Parameter'1')"},
    {"x ^= 1", "ComparisonPredicate(FIELDNAME'x' RELOP_NEQ Parameter'1')"},
    {"x <= 0x10", "ComparisonPredicate(FIELDNAME'x' RELOP_LE Parameter'0x10')"},
    {"x = %12", "ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter'%12')"},
    {"a[2] = 1", "ComparisonPredicate(FIELDNAME'a[2]' RELOP_EQ Parameter'1')"},
    {"x = -3", "ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter'-3')"},
    {"x = tRUe", "ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter'tRUe')"},
    {" x = 1 \t\r\n", "ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter'1')"},
    {"x = 'caf\xc3\xa9'", "ComparisonPredicate(FIELDNAME'x' RELOP_EQ Parameter''caf\xc3\xa9'')"},
    {"x NOT  BETWEEN 1 AND 2", nullptr},
    {"x = %05", nullptr},
    {"x = ''", nullptr},
    {"x = .5", nullptr},
    {"x = nullable", nullptr},
    {"a[2].b = 1", nullptr},
    {"a[1][2] = 1", nullptr},
    {"x = 1 garbage", nullptr},
    {"x = 'it''s'", nullptr},
    {"x = 1 AND", nullptr},
    {"(x = 1", nullptr},
    {"1 = 1", nullptr},
    {"", nullptr},
};

TEST(SqlParse, TreeShapes) {
  for (const ShapeCase &c : kShapes) {
    SCOPED_TRACE(c.expression);
    Ast a(c.expression);
    if (c.shape == nullptr) {
      EXPECT_EQ(a.tree, nullptr);
      continue;
    }
    ASSERT_NE(a.tree, nullptr);
    ASSERT_EQ(a.tree->kind, PEG_NODE_TREE);
    ASSERT_EQ(a.tree->data.tree->type, static_cast<size_t>(DDS_SQL_FilterExpression));
    ASSERT_EQ(a.tree->data.tree->children->count, 1u);
    EXPECT_EQ(shape(static_cast<const struct ast *>(a.tree->data.tree->children->items[0]), c.expression), c.shape);
  }
}

TEST(SqlParse, RuleNamesInKindOrder) {
  EXPECT_STREQ(dds_sql_type_strings[0], "Expression");
  EXPECT_STREQ(dds_sql_type_strings[17], "BEETWEEN");
  EXPECT_STREQ(dds_sql_type_strings[26], "Ws");
  EXPECT_EQ(DDS_SQL_RULE_COUNT, 27);
}

// A hostile expression from a peer: too long, or nested too deep, is refused
// whole; just inside the bounds it parses.
TEST(SqlParse, BoundsLengthAndDepth) {
  std::string spaced = korvo::test::cat("x = 1", std::string(DDS_SQL_MAX_EXPRESSION_LENGTH - 5, ' '));
  EXPECT_NE(Ast(spaced.c_str()).tree, nullptr);
  spaced += ' ';
  EXPECT_EQ(Ast(spaced.c_str()).tree, nullptr);

  auto nots = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "NOT ";
    return s + "x = 1";
  };
  EXPECT_NE(Ast(nots(90).c_str()).tree, nullptr);
  EXPECT_EQ(Ast(nots(200).c_str()).tree, nullptr);
  EXPECT_EQ(Ast(nots(1000).c_str()).tree, nullptr);
  std::string parens = korvo::test::cat(std::string(1500, '('), "x = 1", std::string(1500, ')'));
  EXPECT_NE(Ast(parens.c_str()).tree, nullptr);  // parentheses alone leave no node: deep text, flat tree
  EXPECT_EQ(dds_sql_parse(nullptr), nullptr);
}

// Two samples of kType. A: x 5, opt and oinner absent. B: x -3, opt 7,
// oinner.z 3. Both: s "10", ns null, b true, f 1.5, d 2.25, ch 'q', color
// GREEN, seq {1,2,3}, sseq {a,b,c}, arr {7,8,9}, inner {42, "abc"}, E 1,
// oct 16, big 31.
class SqlEval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(cdr_parse(&meta_, kType), 0);
    params_ = dds_StringSeq_create(2);
    ASSERT_NE(params_, nullptr);
    dds_StringSeq_add(params_, strdup("4"));
    dds_StringSeq_add(params_, strdup("abc"));
    for (int i = 0; i < 2; ++i) sample_[i] = build(i == 1);
  }
  void TearDown() override {
    for (void *s : sample_) cdr_free(meta_, s);
    dds_StringSeq_delete(params_);
    cdr_free_meta(meta_);
  }

  cdr_field field(void *sample, const char *path, void **storage) {
    cdr_field f{};
    EXPECT_TRUE(cdr_get_sample_field(meta_, sample, path, &f, storage)) << path;
    return f;
  }

  void *build(bool b_sample) {
    void *s = cdr_alloc(meta_);
    void *st = nullptr;
    cdr_field f = field(s, "x", &st);
    cdr_field_set_s32(&f, st, b_sample ? -3 : 5);
    f = field(s, "s", &st);
    cdr_field_set_string(&f, st, strdup("10"));
    f = field(s, "b", &st);
    cdr_field_set_bool(&f, st, true);
    f = field(s, "f", &st);
    cdr_field_set_f32(&f, st, 1.5f);
    f = field(s, "d", &st);
    cdr_field_set_f64(&f, st, 2.25);
    f = field(s, "ch", &st);
    cdr_field_set_char(&f, st, 'q');
    f = field(s, "color", &st);
    cdr_field_set_enum(&f, st, 1);
    cdr_sequence *seq = cdr_sequence_create(3, 4);
    for (int32_t v : {1, 2, 3}) cdr_sequence_add_s32(seq, v);
    f = field(s, "seq", &st);
    cdr_field_set_sequence(&f, st, seq);
    cdr_sequence *sseq = cdr_sequence_create(3, sizeof(char *));
    for (const char *v : {"a", "b", "c"}) cdr_sequence_add_str(sseq, strdup(v));
    f = field(s, "sseq", &st);
    cdr_field_set_sequence(&f, st, sseq);
    f = field(s, "arr", &st);
    for (uint32_t i = 0; i < 3; ++i) cdr_field_set_array_s32_value(&f, st, i, static_cast<int32_t>(7 + i));
    f = field(s, "inner.y", &st);
    cdr_field_set_s32(&f, st, 42);
    f = field(s, "inner.name", &st);
    cdr_field_set_string(&f, st, strdup("abc"));
    f = field(s, "E", &st);
    cdr_field_set_s32(&f, st, 1);
    f = field(s, "oct", &st);
    cdr_field_set_u8(&f, st, 16);
    f = field(s, "big", &st);
    cdr_field_set_s64(&f, st, 31);
    if (b_sample) {
      f = field(s, "opt", &st);
      cdr_field_set_s32(&f, st, 7);
      // The optional struct's value lives in its own allocation.
      f = field(s, "oinner", &st);
      auto *value = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
      *value = 3;
      std::memcpy(static_cast<char *>(st) + f.offset, &value, sizeof value);
    }
    return s;
  }

  bool eval(const char *expression, int which, bool with_params) {
    Ast a(expression);
    EXPECT_NE(a.tree, nullptr) << expression;
    if (a.tree == nullptr) return false;
    const dds_sql_context context{expression, a.tree, sample_[which], meta_, with_params ? params_ : nullptr};
    return dds_sql_eval_FilterExpression(&context);
  }

  cdr_meta *meta_ = nullptr;
  dds_StringSeq *params_ = nullptr;
  void *sample_[2] = {};
};

struct EvalCase {
  const char *expression;
  bool on_a;
  bool on_b;
};

// Parameters {4, abc} are given to every case.
const EvalCase kEval[] = {
    {"x = 5", true, false},
    {"x = -3", false, true},
    {"x = 5.0", true, false},
    {"x = 1.5 OR x = 5", true, false},
    {"x <> 5 AND x < 0", false, true},
    {"s = 10.0", true, true},                // string member, both sides numeric
    {"inner.name = 'ABC'", true, true},      // texts compare without case
    {"inner.name LIKE 'A*'", false, false},  // LIKE keeps case
    {"inner.name like 'a*'", true, true},
    {"inner.name LIKE 'a?c'", true, true},
    {"inner.name LIKE '[a-b]bc'", true, true},
    {"inner.name > 'abb'", true, true},
    {"inner.name <= 'ABB'", false, false},
    {"x = 'x'", false, false},  // number against text: false
    {"NOT (x = 'x')", true, true},
    {"ns = NULL", true, true},  // no string reads "null"
    {"x = NULL", false, false},
    {"b = TRUE", true, true},
    {"b = 'true'", true, true},
    {"b = FALSE", false, false},
    {"x = TRUE", false, false},
    {"x > %0", true, false},  // numerically with 4
    {"%0 < x", true, false},
    {"inner.name = %1", true, true},
    {"x = %2", false, false},  // no third parameter
    {"NOT x = %2", true, true},
    {"x = %12", false, false},
    {"oct = 0x10", true, true},
    {"big = 0X1F", true, true},  // upper-case prefix: read as a double
    {"big = 0x1f", true, true},
    {"x BETWEEN 5 AND 1", false, false},  // bounds are not reordered
    {"x NOT BETWEEN 5 AND 1", true, true},
    {"x BETWEEN 1 AND 5", true, false},
    {"x between -5 and 0", false, true},
    {"x BETWEEN %0 AND 10", true, false},
    {"inner.name BETWEEN 1 AND 2", false, false},
    {"x BETWEEN 'a' AND 2", false, false},
    {"x BETWEEN 1 AND 'z'", false, false},
    {"seq[1] = 2", true, true},
    {"seq[5] = 0", true, true},  // past the end reads 0
    {"seq[010] = 0", true, true},
    {"sseq[2] = 'c'", true, true},
    {"sseq[5] = NULL", true, true},
    {"arr[2] = 9", true, true},
    {"arr[5] = 0", false, false},  // past an array's end: unresolved
    {"NOT arr[5] = 0", true, true},
    {"arr = 7", false, false},  // a whole array has no text
    {"inner.y = 42", true, true},
    {"inner.y >= 42 AND inner.y < 43", true, true},
    {"inner = 42", false, false},
    {"NOTE = 1", false, false},  // NOT (E = 1)
    {"NOTx = 1", true, true},
    {"E = 1", true, true},
    {"color = 1", false, false},  // enumerations never compare
    {"NOT color = 1", true, true},
    {"opt = NULL", true, false},  // absent optional reads "null"
    {"opt = 7", false, true},
    {"oinner.z = 3", false, true},  // through an absent optional: unresolved
    {"NOT oinner.z = 3", true, false},
    {"f = 1.5", true, true},
    {"d > 2 AND d < 2.5", true, true},
    {"ch = 'q'", true, true},
    {"ch = 'Q'", true, true},
    {"nosuch = 1", false, false},
    {"NOT nosuch = 1", true, true},
    {"x = x", true, true},
    {"s = inner.name", false, false},
    {"x = 5 and inner.y = 42 and s = '10'", true, false},
};

TEST_F(SqlEval, TruthTable) {
  for (const EvalCase &c : kEval) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(eval(c.expression, 0, true), c.on_a);
    EXPECT_EQ(eval(c.expression, 1, true), c.on_b);
  }
}

// A number against a text, and a range over texts, say why they are false.
TEST_F(SqlEval, LogsWhyAPredicateIsFalse) {
  const struct {
    const char *expression;
    const char *line;
  } rows[] = {
      {"x = 'x'", "DDS_SQL Unable to compare lhs and rhs due to type incompatibility: lhs=5.000000, rhs=x"},
      {"x = NULL", "DDS_SQL Unable to compare lhs and rhs due to type incompatibility: lhs=5.000000, rhs=null"},
      {"s BETWEEN 1 AND 2", nullptr},  // s holds "10": a number
      {"inner.name BETWEEN 1 AND 2", "DDS_SQL field value is not a number type"},
      {"x BETWEEN 'a' AND 2", "DDS_SQL range start is not a number type"},
      {"x BETWEEN 1 AND 'z'", "DDS_SQL range end is not a number type"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.expression);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(eval(r.expression, 0, true));
    const std::string out = testing::internal::GetCapturedStdout();
    if (r.line != nullptr) {
      EXPECT_NE(out.find(r.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("DDS_SQL"), std::string::npos) << out;
    }
  }
}

// The filter runs once per sample per reader: no evaluation may allocate
// (member paths, nested and indexed ones included, resolve on the stack).
TEST_F(SqlEval, EvaluationAllocatesNothing) {
  const char *expression = "x > %0 AND inner.name LIKE 'a*' AND seq[1] BETWEEN 1 AND 3 OR NOT opt = 7";
  Ast a(expression);
  ASSERT_NE(a.tree, nullptr);
  for (void *sample : sample_) {
    const dds_sql_context context{expression, a.tree, sample, meta_, params_};
    korvo::test::fail_allocation(1);
    (void)dds_sql_eval_FilterExpression(&context);
    const bool allocated = korvo::test::allocation_failed();
    korvo::test::fail_allocation(0);
    EXPECT_FALSE(allocated);
  }
}

// The check before use refuses what could never let a sample through, and
// says why; what only a sample can tell (a path through an optional member)
// passes. Parameters {4, abc}.
TEST_F(SqlEval, CheckSaysWhatIsWrong) {
  const struct {
    const char *expression;
    const char *why;  // empty: accepted
  } rows[] = {
      {"x > %0 AND inner.name = %1", ""},
      {"s = 10 AND s LIKE 'a*' AND ch = 'q' AND b = TRUE AND b = 'yes'", ""},
      {"x = NULL AND opt = 7 AND oinner.z = 3", ""},  // only a sample tells about oinner.z
      {"seq[1] = 2 AND sseq[0] = 'a' AND arr[2] = %0", ""},
      {"x BETWEEN %0 AND 10", ""},
      {"inner.y = x", ""},
      {"%0 < x", ""},
      {"nosuch = 1", "the type has no field 'nosuch'"},
      {"inner.nosuch = 1", "the type has no field 'inner.nosuch'"},
      {"x = 1 OR Y = 2", "the type has no field 'Y'"},
      {"x = %2", "parameter %2 is beyond the 2 parameters given"},
      {"x = %1", "'x' and '%1' can never compare"},
      {"x = 'x'", "'x' and ''x'' can never compare"},
      {"x = TRUE", "can never compare"},
      {"b = 5", "can never compare"},
      {"x = inner.name", ""},  // a text member's value may read as a number
      {"inner = 42", "field 'inner' has no value a filter can compare"},
      {"color = 1", "field 'color' has no value a filter can compare"},
      {"arr = 7", "field 'arr' has no value a filter can compare"},
      {"inner.name BETWEEN 1 AND 2", "field 'inner.name' is not a number"},
      {"x BETWEEN 1 AND %1", "BETWEEN bound %1 is not a number"},
      {"x LIKE %1", ""},  // a pattern matches any text
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.expression);
    Ast a(r.expression);
    ASSERT_NE(a.tree, nullptr);
    char why[256] = "stale";
    const bool ok = dds_sql_check(r.expression, a.tree, meta_, params_, why, sizeof why);
    EXPECT_EQ(ok, r.why[0] == '\0') << why;
    if (ok) {
      EXPECT_STREQ(why, "");
    } else {
      EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
    }
  }
  // Without a type description only the parameter references are checked.
  Ast a("nosuch = %0 AND other = %3");
  char why[256];
  EXPECT_FALSE(dds_sql_check("nosuch = %0 AND other = %3", a.tree, nullptr, params_, why, sizeof why));
  EXPECT_NE(std::string(why).find("parameter %3"), std::string::npos) << why;
  EXPECT_FALSE(dds_sql_check(nullptr, a.tree, meta_, params_, nullptr, 0));
}

TEST_F(SqlEval, WithoutParametersAReferenceIsUnresolved) {
  EXPECT_FALSE(eval("x > %0", 0, false));
  EXPECT_TRUE(eval("NOT x > %0", 0, false));
}

TEST_F(SqlEval, OperandTexts) {
  const dds_sql_context context{"", nullptr, sample_[0], meta_, params_};
  char out[DDS_SQL_TEXT_SIZE];
  struct Row {
    const char *path;
    const char *text;  // null: unresolved
  } rows[] = {
      {"x", "5.000000"},     {"f", "1.500000"},      {"b", "TRUE"},
      {"ch", "q"},           {"ns", "null"},         {"s", "10"},
      {"opt", "null"},       {"seq[0]", "1.000000"}, {"seq[0x2]", "3.000000"},
      {"seq[", nullptr},     {"seq[]", nullptr},     {"seq[1", nullptr},
      {"seq[1]x", nullptr},  {"color", nullptr},     {"inner", nullptr},
      {"oinner.z", nullptr}, {"", nullptr},          {"x[0]", nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    const bool ok = dds_sql_resolve_field_as_string(r.path, out, &context);
    EXPECT_EQ(ok, r.text != nullptr);
    if (ok) {
      EXPECT_STREQ(out, r.text);
    }
  }
}

// A long parameter is cut to the 511 characters an operand text holds.
TEST_F(SqlEval, LongParameterIsCut) {
  std::string big(700, 'a');
  dds_StringSeq_add(params_, strdup(big.c_str()));
  const char *expression = "inner.name < %2";
  Ast a(expression);
  ASSERT_NE(a.tree, nullptr);
  const dds_sql_context context{expression, a.tree, sample_[0], meta_, params_};
  EXPECT_FALSE(dds_sql_eval_FilterExpression(&context));  // "abc" > "aaa..."
  char out[DDS_SQL_TEXT_SIZE];
  const ast_tree *cmp = static_cast<const struct ast *>(a.tree->data.tree->children->items[0])->data.tree;
  ASSERT_TRUE(dds_sql_resolve_node_as_string(static_cast<const struct ast *>(cmp->children->items[2]), out, &context));
  EXPECT_EQ(std::strlen(out), DDS_SQL_TEXT_SIZE - 1);
}

TEST(SqlEvalArgs, NullContextAndMismatchedTree) {
  EXPECT_FALSE(dds_sql_eval_FilterExpression(nullptr));
  Ast a("x = 1");
  ASSERT_NE(a.tree, nullptr);
  // The tree's offsets lie past a shorter expression: refused, never read.
  const dds_sql_context context{"x", a.tree, nullptr, nullptr, nullptr};
  EXPECT_FALSE(dds_sql_eval_FilterExpression(&context));
}

}  // namespace
}  // namespace korvo::dds::test
