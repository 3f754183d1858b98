// Evaluation of a filter's parse tree against one sample.
//
// Every operand becomes text first (a member read through the type
// description, a literal, or an expression parameter); comparisons then work
// on the texts, as numbers when both read as numbers and as case-insensitive
// strings otherwise. The evaluator runs once per sample per reader on the
// write and read paths: it keeps its texts in stack buffers, resolves member
// paths without allocating (cdr_get_sample_field), and never changes the tree,
// the parameters or the sample, so any number of threads may share one tree.
//
// Trees come from dds_sql_parse, which bounds their depth; the walk still
// checks every node's kind and child count, so a tree of another shape gives
// false rather than a wild read.
#include "sql_filter.h"

#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

#include <korvodds/arch.h>
#include <korvodds/cdr_access.h>
#include <korvodds/glog.h>

#include "dds_sql_rules.h"
#include "rtps_time.h"

namespace {

using EvalFunction = bool (*)(const struct ast *, const dds_sql_context *);

// By node kind; kinds 0, 1 and 8 have no operation (the root is handled by
// dds_sql_eval_FilterExpression, Expression and RelOp never stay in a tree).
constexpr EvalFunction eval_functions[8] = {
    nullptr,
    nullptr,
    dds_sql_eval_OrCondition,
    dds_sql_eval_AndCondition,
    dds_sql_eval_Condition,
    dds_sql_eval_Predicate,
    dds_sql_eval_ComparisonPredicate,
    dds_sql_eval_BetweenPredicate,
};

constexpr size_t kTextMax = DDS_SQL_TEXT_SIZE - 1;

glog *filter_log() {
  glog *log = std::atomic_ref<glog *>(KORVODDS_LOG).load(std::memory_order_acquire);
  return log != nullptr ? log : std::atomic_ref<glog *>(GLOG_GLOBAL_INSTANCE).load(std::memory_order_acquire);
}

const ast_tree *tree_of(const struct ast *node) {
  return node != nullptr && node->kind == PEG_NODE_TREE ? node->data.tree : nullptr;
}

size_t child_count(const ast_tree *t) {
  return t->children != nullptr ? t->children->count : 0;
}

const struct ast *child(const ast_tree *t, size_t i) {
  return i < child_count(t) ? static_cast<const struct ast *>(t->children->items[i]) : nullptr;
}

// Kind of a tree node, or a value that matches no kind.
size_t kind_of(const struct ast *node) {
  const ast_tree *t = tree_of(node);
  return t != nullptr ? t->type : SIZE_MAX;
}

bool eval_node(const struct ast *node, const dds_sql_context *context) {
  const size_t kind = kind_of(node);
  if (kind >= std::size(eval_functions) || eval_functions[kind] == nullptr) return false;
  return eval_functions[kind](node, context);
}

// The node's text (expression bytes [start, end)) into out; false when it is
// longer than an operand text may be or lies outside the expression.
bool node_text(const struct ast *node, const dds_sql_context *context, char *out) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr || context->expression == nullptr || t->end < t->start) return false;
  const size_t length = t->end - t->start;
  if (length > kTextMax || strnlen(context->expression, t->end) < t->end) return false;
  std::memcpy(out, context->expression + t->start, length);
  out[length] = '\0';
  return true;
}

// Copies at most kTextMax characters of `text` (parameters are cut, strings
// read from a sample likewise).
void copy_text(char *out, const char *text) {
  const size_t length = strnlen(text, kTextMax);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

void write_number(char *out, double value) {
  std::snprintf(out, DDS_SQL_TEXT_SIZE, "%lf", value);
}
void write_float(char *out, float value) {
  std::snprintf(out, DDS_SQL_TEXT_SIZE, "%f", static_cast<double>(value));
}

// The literal forms of a Parameter node, and %n references.
bool resolve_parameter(const char *text, char *out, const dds_sql_context *context) {
  const size_t length = std::strlen(text);
  switch (text[0]) {
    case 'T':
    case 't':
    case 'F':
    case 'f':
      if (strcasecmp(text, "TRUE") == 0) {
        std::strcpy(out, "TRUE");
      } else if (strcasecmp(text, "FALSE") == 0) {
        std::strcpy(out, "FALSE");
      } else {
        return false;
      }
      return true;
    case 'N':
    case 'n':
      if (strcasecmp(text, "null") != 0) return false;
      std::strcpy(out, "null");
      return true;
    case '%': {
      char *end = nullptr;
      const long index = std::strtol(text + 1, &end, 10);
      if (end == text + 1 || index < 0) return false;
      const dds_StringSeq *parameters = context->parameters;
      if (static_cast<unsigned long>(index) >= dds_StringSeq_length(parameters)) return false;
      const char *value = dds_StringSeq_get(parameters, static_cast<uint32_t>(index));
      if (value == nullptr) return false;
      copy_text(out, value);
      return true;
    }
    case '\'':
      if (length < 2 || text[length - 1] != '\'') return false;
      std::memcpy(out, text + 1, length - 2);
      out[length - 2] = '\0';
      return true;
    default:
      break;
  }
  if (text[0] == '0' && text[1] == 'x' && length > 2) {
    std::snprintf(out, DDS_SQL_TEXT_SIZE, "%ld", std::strtol(text, nullptr, 16));
    return true;
  }
  write_number(out, std::strtod(text, nullptr));
  return true;
}

// The record whose kind describes a value: aliases followed to their target
// (the linked type, else the next record). Bounded against link cycles.
const cdr_meta *unalias(const cdr_meta *m) {
  for (int step = 0; m != nullptr && m->kind == CDR_KIND_ALIAS && step < 64; ++step) {
    m = m->linked_type != nullptr ? m->linked_type : (m->member_count > 0 ? m + 1 : nullptr);
  }
  return m != nullptr && m->kind == CDR_KIND_ALIAS ? nullptr : m;
}

// A scalar or string member without an index. The typed getters answer
// non-zero for an absent optional value: its text is "null".
bool member_text(const cdr_field *field, const void *storage, uint32_t kind, char *out) {
  int32_t rc = -1;
  switch (kind) {
    case CDR_KIND_BOOLEAN: {
      bool v = false;
      if ((rc = cdr_field_get_bool(field, storage, &v)) == 0) std::strcpy(out, v ? "TRUE" : "FALSE");
      break;
    }
    case CDR_KIND_CHAR: {
      char v = 0;
      if ((rc = cdr_field_get_char(field, storage, &v)) == 0) std::snprintf(out, DDS_SQL_TEXT_SIZE, "%c", v);
      break;
    }
#define KORVO_SQL_NUMBER(code, k, T)                                                     \
  case code: {                                                                           \
    T v{};                                                                               \
    if ((rc = cdr_field_get_##k(field, storage, &v)) == 0) write_number(out, double(v)); \
    break;                                                                               \
  }
      KORVO_SQL_NUMBER(CDR_KIND_UINT8, u8, uint8_t)
      KORVO_SQL_NUMBER(CDR_KIND_INT8, s8, int8_t)
      KORVO_SQL_NUMBER(CDR_KIND_INT16, s16, int16_t)
      KORVO_SQL_NUMBER(CDR_KIND_UINT16, u16, uint16_t)
      KORVO_SQL_NUMBER(CDR_KIND_INT32, s32, int32_t)
      KORVO_SQL_NUMBER(CDR_KIND_UINT32, u32, uint32_t)
      KORVO_SQL_NUMBER(CDR_KIND_INT64, s64, int64_t)
      KORVO_SQL_NUMBER(CDR_KIND_UINT64, u64, uint64_t)
      KORVO_SQL_NUMBER(CDR_KIND_DOUBLE, f64, double)
#undef KORVO_SQL_NUMBER
    case CDR_KIND_FLOAT: {
      float v = 0;
      if ((rc = cdr_field_get_f32(field, storage, &v)) == 0) write_float(out, v);
      break;
    }
    case CDR_KIND_STRING: {
      char *v = nullptr;
      rc = cdr_field_get_string(field, storage, &v);
      if (rc == 0 && v != nullptr) {
        copy_text(out, v);
        return true;
      }
      rc = 1;
      break;
    }
    case CDR_KIND_WCHAR:
    case CDR_KIND_WSTRING:
      return true;  // no text form: the operand is the empty text
    default:
      return false;  // structures, unions, enumerations, bit masks, whole collections
  }
  if (rc != 0) std::strcpy(out, "null");
  return true;
}

// Element `index` of a sequence: 0 (no string) past its end.
bool sequence_element_text(const cdr_sequence *seq, uint32_t index, uint32_t kind, char *out) {
  switch (kind) {
    case CDR_KIND_BOOLEAN:
      std::strcpy(out, cdr_sequence_get_boolean(seq, index) ? "TRUE" : "FALSE");
      return true;
    case CDR_KIND_CHAR:
      std::snprintf(out, DDS_SQL_TEXT_SIZE, "%c", cdr_sequence_get_c(seq, index));
      return true;
    case CDR_KIND_UINT8:
      write_number(out, cdr_sequence_get_u8(seq, index));
      return true;
    case CDR_KIND_INT8:
      write_number(out, cdr_sequence_get_s8(seq, index));
      return true;
    case CDR_KIND_INT16:
      write_number(out, cdr_sequence_get_s16(seq, index));
      return true;
    case CDR_KIND_UINT16:
      write_number(out, cdr_sequence_get_u16(seq, index));
      return true;
    case CDR_KIND_INT32:
      write_number(out, cdr_sequence_get_s32(seq, index));
      return true;
    case CDR_KIND_UINT32:
      write_number(out, cdr_sequence_get_u32(seq, index));
      return true;
    case CDR_KIND_INT64:
      write_number(out, static_cast<double>(cdr_sequence_get_s64(seq, index)));
      return true;
    case CDR_KIND_UINT64:
      write_number(out, static_cast<double>(cdr_sequence_get_u64(seq, index)));
      return true;
    case CDR_KIND_FLOAT:
      write_float(out, cdr_sequence_get_f32(seq, index));
      return true;
    case CDR_KIND_DOUBLE:
      write_number(out, cdr_sequence_get_f64(seq, index));
      return true;
    case CDR_KIND_STRING: {
      const char *v = cdr_sequence_get_str(seq, index);
      copy_text(out, v != nullptr ? v : "null");
      return true;
    }
    case CDR_KIND_WCHAR:
    case CDR_KIND_WSTRING:
      return true;
    default:
      return false;
  }
}

// Element of an inline array, at `at` (its storage, of the element's size).
bool array_element_text(const unsigned char *at, uint32_t kind, char *out) {
  switch (kind) {
    case CDR_KIND_BOOLEAN:
      std::strcpy(out, *at != 0 ? "TRUE" : "FALSE");
      return true;
    case CDR_KIND_CHAR:
      std::snprintf(out, DDS_SQL_TEXT_SIZE, "%c", static_cast<char>(*at));
      return true;
#define KORVO_SQL_ELEMENT(code, T) \
  case code: {                     \
    T v;                           \
    std::memcpy(&v, at, sizeof v); \
    write_number(out, double(v));  \
    return true;                   \
  }
      KORVO_SQL_ELEMENT(CDR_KIND_UINT8, uint8_t)
      KORVO_SQL_ELEMENT(CDR_KIND_INT8, int8_t)
      KORVO_SQL_ELEMENT(CDR_KIND_INT16, int16_t)
      KORVO_SQL_ELEMENT(CDR_KIND_UINT16, uint16_t)
      KORVO_SQL_ELEMENT(CDR_KIND_INT32, int32_t)
      KORVO_SQL_ELEMENT(CDR_KIND_UINT32, uint32_t)
      KORVO_SQL_ELEMENT(CDR_KIND_INT64, int64_t)
      KORVO_SQL_ELEMENT(CDR_KIND_UINT64, uint64_t)
      KORVO_SQL_ELEMENT(CDR_KIND_DOUBLE, double)
#undef KORVO_SQL_ELEMENT
    case CDR_KIND_FLOAT: {
      float v;
      std::memcpy(&v, at, sizeof v);
      write_float(out, v);
      return true;
    }
    case CDR_KIND_STRING: {
      const char *v;
      std::memcpy(&v, at, sizeof v);
      copy_text(out, v != nullptr ? v : "null");
      return true;
    }
    case CDR_KIND_WCHAR:
    case CDR_KIND_WSTRING:
      return true;
    default:
      return false;
  }
}

// Element `index` of a sequence or array member.
bool indexed_text(const cdr_field *field, void *storage, const cdr_meta *type, unsigned long index, char *out) {
  // The accessors test the member record's own kind; a typedef'd collection is
  // read through its target record at the same storage.
  const cdr_field target{type, field->offset};
  const cdr_field *use = field->meta->kind == CDR_KIND_ALIAS ? &target : field;
  if (type->member_count == 0) return false;
  const cdr_meta *element = unalias(type + 1);
  if (element == nullptr) return false;
  if (type->kind == CDR_KIND_SEQUENCE) {
    const cdr_sequence *seq = cdr_field_get_sequence_value(use, storage);
    if (seq == nullptr) return false;
    const uint32_t position = index > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(index);
    return sequence_element_text(seq, position, element->kind, out);
  }
  if (type->kind == CDR_KIND_ARRAY) {
    uint32_t count = 0;
    void *base = nullptr;
    if (cdr_field_get_array(use, storage, &count, &base) != 0 || base == nullptr || index >= count) return false;
    if (element->size == 0) return false;
    return array_element_text(static_cast<const unsigned char *>(base) + index * element->size, element->kind, out);
  }
  return false;
}

// strtod over a whole operand text: numeric when at least one character is read.
bool numeric(const char *text, double *value) {
  char *end = nullptr;
  *value = std::strtod(text, &end);
  return end != text;
}

bool compare(size_t op, int sign) {
  switch (op) {
    case DDS_SQL_RELOP_EQ:
      return sign == 0;
    case DDS_SQL_RELOP_NEQ:
      return sign != 0;
    case DDS_SQL_RELOP_GT:
      return sign > 0;
    case DDS_SQL_RELOP_GE:
      return sign >= 0;
    case DDS_SQL_RELOP_LT:
      return sign < 0;
    case DDS_SQL_RELOP_LE:
      return sign <= 0;
    default:
      return false;
  }
}

bool compare_numbers(size_t op, double lhs, double rhs) {
  switch (op) {
    case DDS_SQL_RELOP_EQ:
      return lhs == rhs;
    case DDS_SQL_RELOP_NEQ:
      return lhs != rhs;  // also true when a side is NaN
    case DDS_SQL_RELOP_GT:
      return lhs > rhs;
    case DDS_SQL_RELOP_GE:
      return lhs >= rhs;
    case DDS_SQL_RELOP_LT:
      return lhs < rhs;
    case DDS_SQL_RELOP_LE:
      return lhs <= rhs;
    default:
      return false;
  }
}

// The even-position children of an OR or AND chain; `stop` is the result that
// ends the walk early.
bool eval_chain(const struct ast *node, const dds_sql_context *context, bool stop) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr || child_count(t) == 0) return false;
  for (size_t i = 0; i < child_count(t); i += 2) {
    if (eval_node(child(t, i), context) == stop) return stop;
  }
  return !stop;
}

// ---- The check before use -------------------------------------------------------

// What an operand compares as, once resolved.
enum class Shape { Unknown, Number, Text, Boolean, Null, None };

struct Checker {
  const char *expression;
  const cdr_meta *type;
  const dds_StringSeq *parameters;
  char *why;
  size_t why_size;

  bool refuse(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (why == nullptr || why_size == 0) return false;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, why_size, format, args);
    va_end(args);
    return false;
  }

  // The shape a member's text has: by its kind (an indexed member by its
  // element's); None for a member without a text (whole structures,
  // collections, enumerations), Unknown past an optional member.
  bool field_shape(const char *path, Shape *shape) {
    if (type == nullptr) {
      *shape = Shape::Unknown;
      return true;
    }
    char name[DDS_SQL_TEXT_SIZE];
    copy_text(name, path);
    bool indexed = false;
    if (char *open = std::strchr(name, '['); open != nullptr) {
      *open = '\0';
      indexed = true;
    }
    cdr_field field;
    if (!cdr_get_field(type, name, &field)) {
      // A path through an optional or external member resolves only on a
      // sample that has it; the part before it must still exist.
      for (char *dot = std::strrchr(name, '.'); dot != nullptr; dot = std::strrchr(name, '.')) {
        *dot = '\0';
        if (cdr_get_field(type, name, &field)) {
          if ((field.meta->flags & (CDR_FLAG_OPTIONAL | CDR_FLAG_EXTERNAL)) == 0) break;
          *shape = Shape::Unknown;
          return true;
        }
      }
      return refuse("the type has no field '%s'", path);
    }
    const cdr_meta *member = unalias(field.meta);
    if (member != nullptr && indexed) {
      const bool collection = member->kind == CDR_KIND_SEQUENCE || member->kind == CDR_KIND_ARRAY;
      member = collection && member->member_count != 0 ? unalias(member + 1) : nullptr;
    }
    switch (member != nullptr ? member->kind : 0) {
      case CDR_KIND_UINT8:
      case CDR_KIND_INT8:
      case CDR_KIND_INT16:
      case CDR_KIND_UINT16:
      case CDR_KIND_INT32:
      case CDR_KIND_UINT32:
      case CDR_KIND_INT64:
      case CDR_KIND_UINT64:
      case CDR_KIND_FLOAT:
      case CDR_KIND_DOUBLE:
        *shape = Shape::Number;
        return true;
      case CDR_KIND_BOOLEAN:
        *shape = Shape::Boolean;
        return true;
      case CDR_KIND_CHAR:
      case CDR_KIND_STRING:
      case CDR_KIND_WCHAR:
      case CDR_KIND_WSTRING:
        *shape = Shape::Text;
        return true;
      default:
        return refuse("field '%s' has no value a filter can compare", path);
    }
  }

  // The shape of a literal or a %n parameter's value.
  bool parameter_shape(const char *text, Shape *shape) {
    if (text[0] == '%') {
      char *end = nullptr;
      const long index = std::strtol(text + 1, &end, 10);
      if (index < 0 || static_cast<unsigned long>(index) >= dds_StringSeq_length(parameters) ||
          dds_StringSeq_get(parameters, static_cast<uint32_t>(index)) == nullptr) {
        return refuse("parameter %s is beyond the %u parameters given", text, dds_StringSeq_length(parameters));
      }
    }
    char value[DDS_SQL_TEXT_SIZE];
    const dds_sql_context context{expression, nullptr, nullptr, type, parameters};
    if (!resolve_parameter(text, value, &context)) return refuse("parameter %s cannot be read", text);
    double number = 0;
    if (text[0] != '%' && text[0] != '\'' && strcasecmp(text, "null") == 0) {
      *shape = Shape::Null;
    } else if (strcasecmp(value, "TRUE") == 0 || strcasecmp(value, "FALSE") == 0) {
      *shape = Shape::Boolean;
    } else {
      *shape = numeric(value, &number) ? Shape::Number : Shape::Text;
    }
    return true;
  }

  bool operand(const struct ast *node, Shape *shape, char *text) {
    const dds_sql_context context{expression, nullptr, nullptr, type, parameters};
    if (!node_text(node, &context, text) || text[0] == '\0') return refuse("an operand cannot be read");
    if (kind_of(node) == DDS_SQL_FIELDNAME) return field_shape(text, shape);
    return parameter_shape(text, shape);
  }

  // Whether a value of shape `value` can ever compare with a member of shape
  // `field` (the evaluator compares numbers with numbers and texts with texts).
  static bool comparable(Shape field, Shape value) {
    if (field == Shape::Unknown || value == Shape::Unknown || value == Shape::Null || field == Shape::Null) return true;
    // A text compares as a string with anything but a number, and a text
    // member's value may itself read as a number.
    if (field == Shape::Text) return true;
    if (value == Shape::Text) return field != Shape::Number;
    return field == value;
  }

  bool node(const struct ast *n) {
    const ast_tree *t = tree_of(n);
    if (t == nullptr) return true;
    const size_t kind = t->type;
    if (kind == DDS_SQL_ComparisonPredicate && child_count(t) == 3) {
      char lhs[DDS_SQL_TEXT_SIZE], rhs[DDS_SQL_TEXT_SIZE];
      Shape l = Shape::Unknown, r = Shape::Unknown;
      if (!operand(child(t, 0), &l, lhs) || !operand(child(t, 2), &r, rhs)) return false;
      if (kind_of(child(t, 1)) == DDS_SQL_RELOP_LIKE) return true;  // any text matches a pattern
      const bool l_field = kind_of(child(t, 0)) == DDS_SQL_FIELDNAME;
      const bool both_fields = l_field && kind_of(child(t, 2)) == DDS_SQL_FIELDNAME;
      const bool fits =
          both_fields ? comparable(l, r) || comparable(r, l) : (l_field ? comparable(l, r) : comparable(r, l));
      if (!fits) return refuse("'%s' and '%s' can never compare: one is a number and the other is not", lhs, rhs);
      return true;
    }
    if (kind == DDS_SQL_BetweenPredicate && child_count(t) == 3) {
      char text[DDS_SQL_TEXT_SIZE];
      Shape shape = Shape::Unknown;
      if (!operand(child(t, 0), &shape, text)) return false;
      if (shape != Shape::Number && shape != Shape::Unknown)
        return refuse("field '%s' is not a number: BETWEEN needs one", text);
      const ast_tree *range = tree_of(child(t, 2));
      for (size_t i = 0; range != nullptr && i < child_count(range); i += 2) {
        if (!operand(child(range, i), &shape, text)) return false;
        if (shape != Shape::Number && shape != Shape::Unknown) return refuse("BETWEEN bound %s is not a number", text);
      }
      return true;
    }
    for (size_t i = 0; i < child_count(t); ++i) {
      if (!node(child(t, i))) return false;
    }
    return true;
  }
};

}  // namespace

extern "C" {

bool dds_sql_check(const char *expression, const struct ast *tree, const cdr_meta *type,
                   const dds_StringSeq *parameters, char *why, size_t why_size) {
  if (why != nullptr && why_size != 0) why[0] = '\0';
  if (expression == nullptr || tree_of(tree) == nullptr) return false;
  Checker checker{expression, type, parameters, why, why_size};
  return checker.node(tree);
}

bool dds_sql_eval_FilterExpression(const dds_sql_context *context) {
  if (context == nullptr) return false;
  const ast_tree *root = tree_of(context->tree);
  if (root == nullptr || child_count(root) != 1) return false;
  return eval_node(child(root, 0), context);
}

bool dds_sql_eval_OrCondition(const struct ast *node, const dds_sql_context *context) {
  return eval_chain(node, context, true);
}

bool dds_sql_eval_AndCondition(const struct ast *node, const dds_sql_context *context) {
  return eval_chain(node, context, false);
}

bool dds_sql_eval_Condition(const struct ast *node, const dds_sql_context *context) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr || child_count(t) != 2) return false;
  return !eval_node(child(t, 1), context);
}

bool dds_sql_eval_Predicate(const struct ast *node, const dds_sql_context *context) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr || child_count(t) == 0) return false;
  return eval_node(child(t, 0), context);
}

bool dds_sql_eval_ComparisonPredicate(const struct ast *node, const dds_sql_context *context) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr || child_count(t) != 3) return false;
  char lhs[DDS_SQL_TEXT_SIZE];
  char rhs[DDS_SQL_TEXT_SIZE];
  if (!dds_sql_resolve_node_as_string(child(t, 0), lhs, context) ||
      !dds_sql_resolve_node_as_string(child(t, 2), rhs, context)) {
    return false;
  }
  const size_t op = kind_of(child(t, 1));
  if (op == DDS_SQL_RELOP_LIKE) return arch_fnmatch(rhs, lhs) == 0;
  double l = 0;
  double r = 0;
  const bool l_numeric = numeric(lhs, &l);
  const bool r_numeric = numeric(rhs, &r);
  if (l_numeric != r_numeric) {
    GLOG_WRITE(filter_log(), 3, "DDS_SQL Unable to compare lhs and rhs due to type incompatibility: lhs=%s, rhs=%s",
               lhs, rhs);
    return false;
  }
  if (l_numeric) return compare_numbers(op, l, r);
  return compare(op, strcasecmp(lhs, rhs));
}

bool dds_sql_eval_BetweenPredicate(const struct ast *node, const dds_sql_context *context) {
  const ast_tree *t = tree_of(node);
  if (t == nullptr || child_count(t) != 3) return false;
  const ast_tree *range = tree_of(child(t, 2));
  if (range == nullptr || child_count(range) != 3) return false;
  char value[DDS_SQL_TEXT_SIZE];
  char low[DDS_SQL_TEXT_SIZE];
  char high[DDS_SQL_TEXT_SIZE];
  if (!dds_sql_resolve_node_as_string(child(t, 0), value, context) ||
      !dds_sql_resolve_node_as_string(child(range, 0), low, context) ||
      !dds_sql_resolve_node_as_string(child(range, 2), high, context)) {
    return false;
  }
  double v = 0;
  double lo = 0;
  double hi = 0;
  if (!numeric(value, &v)) {
    GLOG_WRITE(filter_log(), 4, "DDS_SQL field value is not a number type");
    return false;
  }
  if (!numeric(low, &lo)) {
    GLOG_WRITE(filter_log(), 4, "DDS_SQL range start is not a number type");
    return false;
  }
  if (!numeric(high, &hi)) {
    GLOG_WRITE(filter_log(), 4, "DDS_SQL range end is not a number type");
    return false;
  }
  switch (kind_of(child(t, 1))) {
    case DDS_SQL_BEETWEEN:
      return lo <= v && v <= hi;
    case DDS_SQL_NOT_BEETWEEN:
      return v < lo || v > hi;
    default:
      return false;
  }
}

bool dds_sql_resolve_node_as_string(const struct ast *node, char *out, const dds_sql_context *context) {
  if (out == nullptr || context == nullptr) return false;
  out[0] = '\0';
  const size_t kind = kind_of(node);
  if (kind != DDS_SQL_FIELDNAME && kind != DDS_SQL_Parameter) return false;
  char text[DDS_SQL_TEXT_SIZE];
  if (!node_text(node, context, text) || text[0] == '\0') return false;
  if (kind == DDS_SQL_FIELDNAME) return dds_sql_resolve_field_as_string(text, out, context);
  return resolve_parameter(text, out, context);
}

bool dds_sql_resolve_field_as_string(const char *path, char *out, const dds_sql_context *context) {
  if (out == nullptr || context == nullptr) return false;
  out[0] = '\0';
  if (path == nullptr || context->type == nullptr || context->sample == nullptr) return false;
  // The one temporary copy of the path: the member name without its index.
  char name[DDS_SQL_TEXT_SIZE];
  const size_t length = strnlen(path, DDS_SQL_TEXT_SIZE);
  if (length == 0 || length > kTextMax) return false;
  std::memcpy(name, path, length + 1);
  bool indexed = false;
  unsigned long index = 0;
  if (char *open = std::strchr(name, '['); open != nullptr) {
    if (name[length - 1] != ']' || !(open[1] >= '0' && open[1] <= '9')) return false;
    char *end = nullptr;
    const long value = std::strtol(open + 1, &end, 0);
    if (value < 0) return false;
    index = static_cast<unsigned long>(value);
    indexed = true;
    *open = '\0';
  }
  cdr_field field;
  void *storage = nullptr;
  if (!cdr_get_sample_field(context->type, context->sample, name, &field, &storage)) return false;
  const cdr_meta *type = unalias(field.meta);
  if (type == nullptr) return false;
  if (indexed) return indexed_text(&field, storage, type, index, out);
  return member_text(&field, storage, type->kind, out);
}

}  // extern "C"
