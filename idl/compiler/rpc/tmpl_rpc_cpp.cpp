// The value classes of the request/reply types. Each structure or union N of
// the request/reply IDL gets a class that owns its data (library strings,
// vectors, std::variant), a plain record N_DataType with the layout that the
// type's metastring describes, and the conversions between the two; the type
// support serializes the plain record, never the class. Enumerations and
// bitmasks are plain C types at global scope with an alias in their module.
//
// The shapes a member may take here: a primitive, enumeration or bitmask; a
// string; a nested structure or union; a sequence or an array of any of these
// (sequences nesting to any depth, arrays of sequences too); and, annotated
// optional or external, a pointer to a primitive, string, structure, union or
// sequence. Union branches take the same shapes except pointers and wide
// strings. Sequences and arrays are handled by the container helpers of the
// request-reply library (rpc/korvo/util/ValueRecords.hpp), which keep the
// library sequences a conversion makes in the member's `_seq` list until the
// next conversion or the value's end. Anything else is refused with file and
// line, so a user learns it from korvoidl rather than from a compiler or at
// run time.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "idl_gen_helpers.h"
#include "idl_meta.h"
#include "idlstring.h"
#include "tmpl.h"
#include "tmpl_rpc.h"
#include "tmpl_rpc_text.h"

namespace {

using korvo::rpc_gen::fault;
using korvo::rpc_gen::for_each;
using korvo::rpc_gen::str;
using korvo::rpc_gen::take;

// Gives a type one global C name by joining its scope with underscores, so N in modules A and B
// becomes A_B_N. Include guards, plain records, enumerators and type-support functions are all
// built on this name, so a change here must reach each of them alike.
std::string flat(const idl_node *n) {
  return take(node_fqn_to_string(n, "_"));
}
// The leading "::" anchors the name at global scope, so generated code inside a module cannot pick
// up a nested name with the same spelling.
std::string scoped(const idl_node *n) {
  return "::" + take(node_fqn_to_string(n, "::"));
}
// Used for generated include lines: N in modules A and B is included as A/B/N.hpp, so headers have
// to be written to directories that follow the modules.
std::string path(const idl_node *n) {
  return take(node_fqn_to_string(n, "/"));
}

// Changes ASCII letters only, without consulting the locale, so a guard macro comes out the same
// on every machine.
std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The scratch string belongs to this function: its text is copied into the result before it is
// destroyed. Running out of memory is thrown as std::bad_alloc, because callers splice the result
// straight into code and have no error value to test.
std::string c_type(const idl_typespec *t) {
  idl_string *s = idl_string_create(32);
  if (s == nullptr) throw std::bad_alloc();
  typespec_to_c_string(t, s);
  std::string r = str(*s);
  idl_string_destroy(s);
  return r;
}

// The list elements are the sizes themselves stored in the pointer value, not pointers to numbers,
// so they are cast and not dereferenced. Sizes come in declaration order: x[2][3] gives {2, 3}. A
// node without dimensions gives an empty vector, which callers read as "not an array".
std::vector<uint64_t> dimensions(const idl_node *n) {
  std::vector<uint64_t> out;
  pn_linkedlist **dims = idl_node_dimensions(const_cast<idl_node *>(n));
  if (dims == nullptr || *dims == nullptr) return out;
  for (const pn_linkedlist_node *d = (*dims)->head; d != nullptr; d = d->next)
    out.push_back(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d->element)));
  return out;
}

// A typedef without dimensions stands for its type.
const idl_typespec *resolved(const idl_typespec *t) {
  // Walks a chain of typedefs until it meets a real type or a typedef that has dimensions. A
  // result still of kind TYPESPEC_ALIAS therefore means an array typedef (or one without a node),
  // which is what classify and element_of test for when they refuse it.
  while (t->kind == TYPESPEC_ALIAS && t->value.node != nullptr && dimensions(t->value.node).empty())
    t = &t->value.node->u.typedef_.type;
  return t;
}

// Decides which code the generators write for a member. Plain covers enumerations and bitmasks
// too; String and Wstring own a library text; Sequence and Array go through the container helpers.
// Optional and external members keep the kind of their value and set Field::pointer as well.
enum class Kind { Plain, String, Wstring, Nested, Sequence, Array };

// One member or branch as the generated code sees it.
struct Field {
  std::string name;
  Kind kind = Kind::Plain;
  bool pointer = false;                // optional or external: absent is null
  std::string value_type;              // what the class stores (pointer not included)
  // For an array this is the element type alone; record_member appends the dimensions after the
  // name, as C syntax requires. For a sequence it already ends in "*".
  std::string record_type;             // the member's type in the plain record (dimensions not included)
  std::vector<uint64_t> dims;          // arrays
  // Filled for Plain members only. For other kinds it stays empty, so a pointer-held structure or
  // sequence is created by "new T()", with the type's own default constructor.
  std::string init;                    // default value
  bool keeps = false;                  // its conversions make library sequences to keep (the `_seq` list)
  bool texts = false;                  // an array whose elements are library texts
  bool class_elements = false;         // an array whose elements are value classes
  // Set before any check in classify can fail, so held_types can still follow the type of a member
  // that was refused.
  const idl_typespec *type = nullptr;  // typedefs without dimensions looked through
};

// The kinds are single bits, so one mask tests them together. Strings, enumerations, bitmasks and
// constructed types are left out, since each caller handles those on its own.
bool primitive(uint32_t k) {
  return (k & (TYPESPEC_BOOLEAN | TYPESPEC_CHAR | TYPESPEC_WCHAR | TYPESPEC_OCTET | TYPESPEC_INT8 | TYPESPEC_SHORT |
               TYPESPEC_LONG | TYPESPEC_LONGLONG | TYPESPEC_UINT8 | TYPESPEC_USHORT | TYPESPEC_ULONG |
               TYPESPEC_ULONGLONG | TYPESPEC_FLOAT | TYPESPEC_DOUBLE)) != 0;
}

// The library sequence that holds elements of `e` in a plain record: its own
// sequence of a number type, the unsigned type of a bitmask's size, a long
// per enumerator, and pointer slots (dds_DataSeq) for records and sequences.
std::string library_sequence(const idl_typespec *e) {
  // Expects a type already passed through resolved and accepted by element_of, which runs first in
  // the sequence case. The default branch therefore sees primitives, whose sequence name is the C
  // type followed by "Seq".
  switch (e->kind) {
    case TYPESPEC_INT8:  // no signed byte sequence; the bytes are the same
    case TYPESPEC_UINT8:
      return "dds_OctetSeq";
    case TYPESPEC_STRING:
      return "dds_StringSeq";
    case TYPESPEC_WSTRING:
      return "dds_WstringSeq";
    case TYPESPEC_ENUM:
      return "dds_LongSeq";
    case TYPESPEC_BITMASK: {
      // The thresholds must agree with those in simple_header, which picks the C type of the same
      // bitmask. A bound of 8 gives one byte, 9 gives two, 17 gives four and 33 gives eight; a
      // bound of zero or less, or a missing node, falls to four bytes.
      const int32_t bound = e->value.node != nullptr ? e->value.node->u.bitmask.bit_bound : 32;
      return bound > 0 && bound <= 8    ? "dds_OctetSeq"
             : bound > 0 && bound <= 16 ? "dds_UnsignedShortSeq"
             : bound > 32               ? "dds_UnsignedLongLongSeq"
                                        : "dds_UnsignedLongSeq";
    }
    case TYPESPEC_STRUCT:
    case TYPESPEC_UNION:
    case TYPESPEC_SEQUENCE:
      return "dds_DataSeq";
    default:
      return c_type(e) + "Seq";
  }
}

// The value and record types of an element of a sequence or array, and
// whether it holds a sequence. In a union a text is a std::string (the
// variant copies its values as they are); a wide text there has no such
// type and is refused. False, naming what in `why`, for an element not carried.
struct Element {
  // The value is what std::vector or std::array holds in the class, the record is what the plain
  // record holds for the same element. They are equal for numbers, and differ for value classes,
  // nested sequences and texts inside unions.
  std::string value, record;
  bool sequence = false, text = false, value_class = false;
};

// Works on one element and calls itself for sequences, so nesting has no fixed limit. Failure deep
// inside comes back unchanged through each level, with `why` naming the innermost type that could
// not be carried.
bool element_of(const idl_typespec *declared, bool in_union, Element *e, std::string *why) {
  const idl_typespec *t = resolved(declared);
  if (primitive(t->kind) || t->kind == TYPESPEC_ENUM || t->kind == TYPESPEC_BITMASK) {
    e->value = e->record = c_type(t);
    return true;
  }
  if (t->kind == TYPESPEC_STRING || (t->kind == TYPESPEC_WSTRING && !in_union)) {
    e->record = t->kind == TYPESPEC_STRING ? "dds_String" : "dds_Wstring";
    // Outside a union the container holds raw library texts, so `text` is set and the generated
    // code must copy and free them through the helpers. In a union std::string owns its
    // characters, and the flag stays off because no such care is needed.
    e->value = in_union ? "std::string" : e->record;
    e->text = !in_union;
    return true;
  }
  if ((t->kind == TYPESPEC_STRUCT || t->kind == TYPESPEC_UNION) && t->value.node != nullptr) {
    e->value = scoped(t->value.node);
    e->record = flat(t->value.node) + "_DataType";
    e->value_class = true;
    return true;
  }
  if (t->kind == TYPESPEC_SEQUENCE) {
    Element inner;
    if (!element_of(&t->value.seq->element, in_union, &inner, why)) return false;
    e->value = "std::vector<" + inner.value + ">";
    // The record holds a pointer to a library sequence chosen by the inner element. For a sequence
    // of sequences of uint8 the value is a vector of vectors, the outer record is dds_DataSeq*
    // because its elements are themselves sequences, and the inner one is dds_OctetSeq*.
    e->record = library_sequence(resolved(&t->value.seq->element)) + "*";
    e->sequence = true;
    return true;
  }
  *why = t->kind == TYPESPEC_WSTRING ? "wide strings in a union branch"
         : t->kind == TYPESPEC_ALIAS ? "typedefs with array dimensions"
                                     : "this element type";
  return false;
}

// Classifies one member, case or parameter type; false (with the fault) for a
// shape the value classes do not carry.
bool classify(const idl_node *owner, const std::string &name, const idl_typespec *declared,
              const std::vector<uint64_t> &dims, bool pointer, bool in_union, Field *f, std::string *error,
              const idl_node *at = nullptr) {
  // Faults point at the member or branch itself when it is given.
  const idl_node *const place = at != nullptr ? at : owner;
  // The name, type, pointer flag and dimensions are stored before the first check.
  // referenced_types depends on this: it reads the fields of a model even when a member was
  // refused.
  const idl_typespec *t = resolved(declared);
  f->name = name;
  f->type = t;
  f->pointer = pointer;
  f->dims = dims;
  const std::string where = "'" + name + "' of " + str(owner->scoped_name);
  // Only a typedef with dimensions survives resolved as an alias. It is refused before the
  // dimension test, so it is caught whether or not the member adds dimensions of its own.
  if (t->kind == TYPESPEC_ALIAS) {
    fault(error, place, "a typedef with array dimensions in " + where + " is not supported by --rpc");
    return false;
  }
  const bool plain = primitive(t->kind) || t->kind == TYPESPEC_ENUM || t->kind == TYPESPEC_BITMASK;
  // Dimensions are looked at before the kind, because a member with dimensions is an Array
  // whatever its element is. The element's own nature is kept in the `keeps`, `texts` and
  // `class_elements` flags, which later select the release, default and move code.
  if (!dims.empty()) {
    if (pointer) {
      fault(error, place, "an optional or external array is not supported by --rpc (" + where + ")");
      return false;
    }
    Element e;
    std::string why;
    if (!element_of(declared, in_union, &e, &why)) {
      fault(error, place, "arrays of " + why + " are not supported by --rpc (" + where + ")");
      return false;
    }
    f->kind = Kind::Array;
    f->record_type = e.record;
    f->keeps = e.sequence;
    f->texts = e.text;
    f->class_elements = e.value_class;
    std::string v = e.value;
    // Wraps from the last dimension outwards so that indexing matches the C array of the record.
    // For T x[2][3] the first pass gives std::array<T, 3> and the second std::array<std::array<T,
    // 3>, 2>, so x[1][2] names the same element in both.
    for (auto d = dims.rbegin(); d != dims.rend(); ++d) v = "std::array<" + v + ", " + std::to_string(*d) + ">";
    f->value_type = v;
    return true;
  }
  if (plain) {
    f->kind = Kind::Plain;
    f->value_type = f->record_type = c_type(t);
    // An enumeration needs "T()" because C++ does not convert the integer 0 to an enumeration type
    // by itself; numbers and bitmasks could take 0 directly, but bitmasks share the first form.
    f->init = t->kind == TYPESPEC_ENUM || t->kind == TYPESPEC_BITMASK ? f->value_type + "()" : "0";
    if (t->kind == TYPESPEC_BOOLEAN) f->init = "false";
    return true;
  }
  if (t->kind == TYPESPEC_STRING || t->kind == TYPESPEC_WSTRING) {
    f->kind = t->kind == TYPESPEC_STRING ? Kind::String : Kind::Wstring;
    f->value_type = f->record_type = t->kind == TYPESPEC_STRING ? "dds_String" : "dds_Wstring";
    return true;
  }
  if ((t->kind == TYPESPEC_STRUCT || t->kind == TYPESPEC_UNION) && t->value.node != nullptr) {
    f->kind = Kind::Nested;
    f->value_type = scoped(t->value.node);
    // A held record is named by its tag: it may be declared only later (a
    // type that holds itself, or two that hold each other).
    f->record_type = (pointer ? "struct " : "") + flat(t->value.node) + "_DataType";
    f->keeps = pointer;  // the record of a held value is made by the conversion
    return true;
  }
  if (t->kind == TYPESPEC_SEQUENCE) {
    Element e;
    std::string why;
    // Passes the sequence itself, not its element, so the result is already the vector type and
    // the library sequence pointer that the member needs.
    if (!element_of(t, in_union, &e, &why)) {
      fault(error, place, "sequences of " + why + " are not supported by --rpc (" + where + ")");
      return false;
    }
    f->kind = Kind::Sequence;
    f->value_type = e.value;
    f->record_type = e.record;
    // Each conversion builds a new library sequence for the member, so the class gets a `_seq`
    // list to hold it until the next conversion or the end of the value.
    f->keeps = true;
    return true;
  }
  fault(error, place, "the type of " + where + " is not supported by --rpc");
  return false;
}

// Uses the C++17 nested form, "namespace A::B {", so a single brace in namespaces_close ends it
// however deep the modules are. Both functions must be given the same node; for a type outside any
// module both write nothing.
std::string namespaces_open(const idl_node *n) {
  std::string ns = take(node_get_namespace(n, "::", false));
  return ns.empty() ? std::string() : "namespace " + ns + " {\n";
}

std::string namespaces_close(const idl_node *n) {
  std::string ns = take(node_get_namespace(n, "::", false));
  return ns.empty() ? std::string() : "}  // namespace " + ns + "\n";
}

// The stream output is declared in the type's namespace; its definition names it so.
std::string qualified_output(const idl_node *n) {
  // The definition is written outside the namespace, so it needs the qualified name to define the
  // function the header declared there instead of a new global one. At global scope the bare name
  // does that.
  std::string ns = take(node_get_namespace(n, "::", false));
  return ns.empty() ? std::string("operator<<") : "::" + ns + "::operator<<";
}

std::string banner() {
  return "/*\n * This file is generated by the KorvoIDL v" KORVOIDL_VERSION "\n */\n\n";
}

std::string record_member(const Field &f) {
  // The dimensions keep their declared order after the name, so {2, 3} is written as name[2][3],
  // in step with the nested std::array that classify builds.
  std::string d;
  for (uint64_t x : f.dims) d += "[" + std::to_string(x) + "]";
  // The library keeps an optional text or sequence as its own pointer, null
  // when absent; other pointer-held members point to their value.
  const bool own_pointer = f.kind == Kind::String || f.kind == Kind::Wstring || f.kind == Kind::Sequence;
  return "\t" + f.record_type + (f.pointer && !own_pointer ? "*" : "") + " " + f.name + d + ";\n";
}

// ---- Structures -----------------------------------------------------------

struct StructModel {
  const idl_node *node;
  const idl_node *base;
  std::vector<Field> fields;
};

bool struct_model(const idl_node *n, StructModel *m, std::string *error) {
  m->node = n;
  // A base may be given through a typedef. It is followed to the structure itself, since the
  // generated class and record need that structure's own name for the inheritance and the `parent`
  // member.
  m->base = n->u.structure.base;
  while (m->base != nullptr && m->base->kind == NODE_TYPEDEF) m->base = resolved(&m->base->u.typedef_.type)->value.node;
  bool ok = true;
  for_each<const idl_node>(n->u.structure.members, [&](const idl_node *mem) {
    Field f;
    // The short circuit keeps the first fault: after one member fails, classify is not called
    // again and cannot overwrite the message. Later members are still added, as empty fields whose
    // pointer flag is false.
    ok = ok && classify(n, str(mem->name), &mem->u.member.type, dimensions(mem), idl_member_held_by_pointer(mem), false,
                        &f, error, mem);
    m->fields.push_back(f);
  });
  return ok;
}

// The parameters of the member-wise constructor, in declaration order (base
// members not included): texts and pointer-held members by pointer, a null
// one standing for an empty text or an absent member.
std::string memberwise_params(const StructModel &m) {
  // The header declares and the source defines the constructor from this one string, which keeps
  // the two signatures identical. A pointer-held text is passed as a pointer to the text pointer,
  // so absent (outer null) and present but empty (inner null) stay distinct.
  std::string params;
  for (const Field &f : m.fields) {
    if (!params.empty()) params += ", ";
    if (f.pointer)
      params += "const " + f.value_type + " *" + f.name;
    else if (f.kind == Kind::String || f.kind == Kind::Wstring)
      params += "const " + f.value_type + " " + f.name;
    else
      params += "const " + f.value_type + " &" + f.name;
  }
  return params;
}

std::string imports(const idl_node *n) {
  std::string out;
  // The list is made for this call and destroyed after use, while the nodes it refers to belong to
  // the tree and stay. Definitions of other kinds, such as constants, are passed over.
  pn_linkedlist *list = node_get_imports(n, nullptr, false);
  for_each<const idl_node>(list, [&](const idl_node *d) {
    if (d->kind == NODE_STRUCT || d->kind == NODE_UNION || d->kind == NODE_ENUM || d->kind == NODE_BITMASK ||
        d->kind == NODE_TYPEDEF)
      out += "#include <" + path(d) + ".hpp>\n";
  });
  if (list != nullptr) pn_linkedlist_destroy(list);
  return out;
}

// The named types that pointer-held members refer to (through sequences).
// The imports leave them out, since a pointer needs no definition: the
// header declares the value classes ahead and includes the rest (an
// enumeration cannot be declared ahead); the source includes them all.
std::vector<const idl_node *> held_types(const std::vector<Field> &fields) {
  // Repeated references are dropped by comparing nodes, so two optional members of one type give
  // one declaration, and first use decides the order. Numbers and texts are skipped because they
  // need no header beyond the library's. A structure that holds itself is listed too, which does
  // no harm to a forward declaration.
  std::vector<const idl_node *> out;
  for (const Field &f : fields) {
    if (!f.pointer) continue;
    // Looks through any depth of sequences to the innermost element, because an optional sequence
    // of sequences of S still needs S to be known.
    const idl_typespec *t = f.type;
    while (t->kind == TYPESPEC_SEQUENCE) t = resolved(&t->value.seq->element);
    if ((t->kind & (TYPESPEC_STRUCT | TYPESPEC_UNION | TYPESPEC_ENUM | TYPESPEC_BITMASK | TYPESPEC_ALIAS)) == 0 ||
        t->value.node == nullptr)
      continue;
    bool seen = false;
    for (const idl_node *n : out) seen = seen || n == t->value.node;
    if (!seen) out.push_back(t->value.node);
  }
  return out;
}

// Each forward declaration opens and closes its own namespace, since the held type may live in
// another module than the structure. Declaring instead of including is what lets two structures
// hold each other without their headers including one another in a circle.
std::string held_declarations(const std::vector<Field> &fields) {
  std::string h;
  for (const idl_node *n : held_types(fields)) {
    if (n->kind == NODE_STRUCT || n->kind == NODE_UNION)
      h += namespaces_open(n) + "class " + str(n->name) + ";\n" + namespaces_close(n);
    else
      h += "#include <" + path(n) + ".hpp>\n";
  }
  return h;
}

// The source creates, copies and deletes held values, which needs their complete classes; the
// forward declarations of the header are not enough for that.
std::string held_includes(const std::vector<Field> &fields) {
  std::string s;
  for (const idl_node *n : held_types(fields)) s += "#include <" + path(n) + ".hpp>\n";
  return s;
}

const char *const kValueIncludes =
    "#include <korvodds/dds.h>\n#include <array>\n#include <cstring>\n#include <iosfwd>\n#include "
    "<stdexcept>\n#include <utility>\n#include <variant>\n#include <vector>\n";

// Writes the record first and the class after it, because the class takes the record by reference
// and returns it by value. The strings put together here must match the signatures in
// struct_source, which defines the same methods one by one.
std::string struct_header(const StructModel &m) {
  const idl_node *n = m.node;
  const std::string N = str(n->name), F = flat(n), G = upper(F);
  std::string h = banner() + "#ifndef __" + G + "_HPP__\n#define __" + G + "_HPP__\n\n" + kValueIncludes;
  h += imports(n) + held_declarations(m.fields) + "\n";
  // The plain record at global scope: its name never clashes with the class.
  h += "typedef struct " + F + "_DataType {\n";
  // The base record comes first and whole, under the name `parent`. The converting constructor and
  // convertToDataType in struct_source both use that name to hand the base part to the base class.
  if (m.base != nullptr) h += "\t" + flat(m.base) + "_DataType parent;\n";
  for (const Field &f : m.fields) h += record_member(f);
  // An empty structure would have no member for the record at all, and C and C++ disagree about
  // the size of such a type. With a base, `parent` already fills that place.
  if (m.base == nullptr && m.fields.empty()) h += "\tdds_Octet unused_;\n";
  h += "} " + F + "_DataType;\n\n";
  h += namespaces_open(n);
  h += "using " + N + "_DataType = ::" + F + "_DataType;\n\n";
  h += "class " + N + (m.base != nullptr ? " : public " + scoped(m.base) : std::string()) + " {\n public:\n";
  h += "\t" + N + "();\n\t" + N + "(const " + N + "_DataType &data);\n\t~" + N + "();\n";
  h += "\t" + N + "(" + N + " &&other) noexcept;\n\t" + N + " &operator=(" + N + " &&other) noexcept;\n";
  h += "\t" + N + "(const " + N + " &other);\n\t" + N + " &operator=(const " + N + " &other);\n";
  // Member-wise constructor: in declaration order, base members not included.
  const std::string params = memberwise_params(m);
  // Left out when there are no fields: with an empty parameter list it would declare the default
  // constructor a second time.
  if (!m.fields.empty()) h += "\texplicit " + N + "(" + params + ");\n";
  h += "\n";
  for (const Field &f : m.fields) {
    // With a pointer-held member the accessors return a reference to the pointer, so a caller can
    // test it for null or replace it directly. The const form gives "T *const &": the pointer is
    // fixed, while the value behind it can still be changed.
    const std::string ref = f.value_type + (f.pointer ? " *" : " ");
    h += "\t" + ref + "&" + f.name + "() noexcept { return " + f.name + "_; }\n";
    h += "\t" + (f.pointer ? ref + "const &" : "const " + ref + "&") + f.name + "() const noexcept { return " + f.name +
         "_; }\n";
    // Ownership differs by kind. A pointer or text handed in belongs to the value from then on, so
    // a pointer must come from new and a text from the library's allocator, because release_member
    // gives them back with delete and dds_free. Containers are copied and stay the caller's.
    if (f.pointer || f.kind == Kind::String || f.kind == Kind::Wstring)
      h += "\tvoid " + f.name + "(" + ref + "value);  // takes the value over\n";
    else if (f.kind == Kind::Sequence || f.kind == Kind::Array)
      h += "\tvoid " + f.name + "(const " + f.value_type + " &value);  // copies the texts too\n";
    else
      h += "\tvoid " + f.name + "(const " + f.value_type + " &value) { " + f.name + "_ = value; }\n";
  }
  h += "\n\t// The plain record of this value, valid while the value lives unchanged\n";
  h += "\t// (it points into the value and into sequences the value keeps).\n";
  h += "\t" + N + "_DataType convertToDataType();\n\n";
  h += "\tbool operator==(const " + N + " &other_) const;\n\tbool operator!=(const " + N + " &other_) const;\n";
  h += "\tvoid swap(" + N + " &other_) noexcept;\n\n private:\n";
  h += "\tvoid release_() noexcept;\n\tvoid copy_from_(const " + N + " &other);\n";
  for (const Field &f : m.fields) {
    h += "\t" + f.value_type + (f.pointer ? " *" : " ") + f.name + "_;\n";
    // The list is a second data member beside the one it serves, so release_, swap and
    // convertToDataType have to treat it as well; each tests the same `keeps` flag as this line.
    if (f.keeps) h += "\tstd::vector<void *> " + f.name + "_seq;\n";
  }
  h += "};\n\n";
  // Found by argument-dependent lookup. The generated swap methods call swap without qualification
  // after "using std::swap", so nested value classes are exchanged through their own noexcept
  // swap.
  h += "inline void swap(" + N + " &a, " + N + " &b) noexcept { a.swap(b); }\n";
  h += "std::ostream &operator<<(std::ostream &o, const " + N + " &sample);\n\n";
  h += namespaces_close(n);
  h += "\n#endif /* __" + G + "_HPP__ */\n";
  return h;
}

// Copies with the library's allocator, because the copies are later given back with dds_free. A
// copy made with new or malloc must not be stored in a text member.
std::string dup(const Field &f, const std::string &v) {
  return f.kind == Kind::Wstring ? "dds_wcsdup(" + v + ")" : "dds_strdup(" + v + ")";
}

// An empty text is an allocated copy too, not a literal, so a text member can be freed without
// knowing where its content came from. The cast is needed because u"" consists of char16_t while
// the library's wide text uses uint16_t.
std::string empty_text(const Field &f) {
  return f.kind == Kind::Wstring ? "dds_wcsdup(reinterpret_cast<const uint16_t *>(u\"\"))" : "dds_strdup(\"\")";
}

bool is_text(const Field &f) {
  return f.kind == Kind::String || f.kind == Kind::Wstring;
}

bool is_container(const Field &f) {
  return f.kind == Kind::Sequence || f.kind == Kind::Array;
}

// Code that gives back what member `v` owns, leaving it null or empty; its
// conversion bookkeeping is not touched.
std::string release_member(const Field &f, const std::string &v, const std::string &in) {
  // Shared by release_ and by the setters; `v` is the member's name and `in` the indentation.
  // Pointer-held members have up to two layers: for a text or sequence the content is given back
  // first and then the holder, as deleting the holder alone would leak the content.
  if (f.pointer) {
    if (is_text(f))
      return in + "if (" + v + " != nullptr) {\n" + in + "\tdds_free(*" + v + ");\n" + in + "\tdelete " + v + ";\n" +
             in + "\t" + v + " = nullptr;\n" + in + "}\n";
    if (f.kind == Kind::Sequence)
      return in + "if (" + v + " != nullptr) {\n" + in + "\tkorvo::util::release(*" + v + ");\n" + in + "\tdelete " +
             v + ";\n" + in + "\t" + v + " = nullptr;\n" + in + "}\n";
    // Needs no null test, since delete accepts a null pointer. The assignment afterwards lets
    // release_ run a second time without harm.
    return in + "delete " + v + ";\n" + in + v + " = nullptr;\n";
  }
  if (is_text(f)) return in + "dds_free(" + v + ");\n" + in + v + " = nullptr;\n";
  // Texts and sequences inside a container; value classes release themselves.
  if (f.kind == Kind::Sequence || (f.kind == Kind::Array && (f.texts || f.keeps)))
    return in + "korvo::util::release(" + v + ");\n";
  // Plain members, nested values and arrays of either need no code here: numbers own nothing and
  // value classes clean up in their destructors.
  return {};
}

// Writes the method bodies in the order of the class, each by a walk over the same fields. A new
// kind of member has to be treated in every such walk, or it would for instance be copied but not
// compared.
std::string struct_source(const StructModel &m) {
  const idl_node *n = m.node;
  const std::string N = str(n->name), S = scoped(n), F = flat(n);
  std::string base = m.base != nullptr ? scoped(m.base) : std::string();
  std::string s =
      "#include <ostream>\n#include <rpc/korvo/util/StreamFlagSaver.hpp>\n"
      "#include <rpc/korvo/util/ValueRecords.hpp>\n#include <" +
      path(n) + ".hpp>\n" + held_includes(m.fields) + "\n";
  s += "/* " + F + " */\n";
  // Defaults: strings hold an empty text, pointer-held members are allocated.
  std::string defaults;
  // Members left out of this list are held by value and have a default constructor that already
  // does the work: sequences, nested values and arrays of value classes. An array of texts is
  // first set to null pointers and then filled with empty texts, since the second step needs
  // defined contents.
  for (const Field &f : m.fields) {
    const std::string v = "\t" + f.name + "_ = ";
    if (f.pointer)
      defaults += v + "new " + f.value_type + "(" + (is_text(f) ? empty_text(f) : f.init) + ");\n";
    else if (is_text(f))
      defaults += v + empty_text(f) + ";\n";
    else if (f.kind == Kind::Plain)
      defaults += v + f.init + ";\n";
    else if (f.kind == Kind::Array && !f.class_elements)
      defaults += v + "{};\n" + (f.texts ? "\tkorvo::util::fresh_texts(" + f.name + "_);\n" : "");
  }
  s += S + "::" + N + "() {\n" + defaults + "}\n\n";

  // From the plain record.
  s +=
      S + "::" + N + "(const " + N + "_DataType &data)" + (base.empty() ? "" : " : " + base + "(data.parent)") + " {\n";
  // Everything is copied out of the record, which stays the caller's and can be freed afterwards;
  // the type support's deserialize relies on that. A null text in a required member becomes an
  // empty one, while in an optional member null means absent and is kept.
  for (const Field &f : m.fields) {
    const std::string d = "data." + f.name, v = f.name + "_";
    switch (f.kind) {
      case Kind::Plain:
      case Kind::Nested:
        if (f.pointer)
          s += "\t" + v + " = " + d + " != nullptr ? new " + f.value_type + "(*" + d + ") : nullptr;\n";
        else
          s += "\t" + v + " = " + (f.kind == Kind::Nested ? f.value_type + "(" + d + ")" : d) + ";\n";
        break;
      case Kind::String:
      case Kind::Wstring:
        if (f.pointer)
          s += "\t" + v + " = " + d + " != nullptr ? new " + f.value_type + "(" + dup(f, d) + ") : nullptr;\n";
        else
          s += "\t" + v + " = " + d + " != nullptr ? " + dup(f, d) + " : " + empty_text(f) + ";\n";
        break;
      case Kind::Array:
        s += "\tkorvo::util::from_record(" + d + ", " + v + ");\n";
        break;
      case Kind::Sequence:
        // Held by pointer (optional or external), null is absent; a sent empty sequence is an empty one.
        if (f.pointer)
          s += "\t" + v + " = " + d + " != nullptr ? new " + f.value_type + "() : nullptr;\n\tif (" + v +
               " != nullptr) korvo::util::from_sequence(" + d + ", *" + v + ");\n";
        else
          s += "\tkorvo::util::from_sequence(" + d + ", " + v + ");\n";
        break;
    }
  }
  s += "}\n\n";

  // Release of what the value owns; members are left null or empty.
  s += "void " + S + "::release_() noexcept {\n";
  // Covers the members this class declares and not those of its base, which the base's destructor
  // or assignment handles. Members must hold a valid or null pointer when it runs, which is why
  // the constructors that use copy_from_ or swap set pointers to null first.
  for (const Field &f : m.fields) {
    s += release_member(f, f.name + "_", "\t");
    if (f.keeps) s += "\tkorvo::util::forget(" + f.name + "_seq);\n";
  }
  s += "}\n\n";
  s += S + "::~" + N + "() { release_(); }\n\n";

  // Deep copy from another value into released (null or empty) members.
  s += "void " + S + "::copy_from_(const " + N + " &other) {\n";
  // The `_seq` lists are deliberately not copied: the sequences in them belong to the source, and
  // a second list with the same pointers would release them twice. The copy builds its own at its
  // first conversion.
  for (const Field &f : m.fields) {
    const std::string v = f.name + "_", o = "other." + f.name + "_";
    if (is_text(f)) {
      if (f.pointer)
        s += "\t" + v + " = " + o + " != nullptr ? new " + f.value_type + "(" + dup(f, "*" + o) + ") : nullptr;\n";
      else
        s += "\t" + v + " = " + dup(f, o) + ";\n";
    } else if (f.pointer) {
      s += "\t" + v + " = " + o + " != nullptr ? new " + f.value_type + "(" +
           (is_container(f) ? "korvo::util::deep_copy(*" + o + ")" : "*" + o) + ") : nullptr;\n";
    } else if (is_container(f)) {
      s += "\t" + v + " = korvo::util::deep_copy(" + o + ");\n";
    } else {
      s += "\t" + v + " = " + o + ";\n";
    }
  }
  s += "}\n\n";
  // Pointers start null so that release_ in a moved-from or copied-into value is safe.
  std::string nulls;
  for (const Field &f : m.fields)
    if (f.pointer || is_text(f)) nulls += "\t" + f.name + "_ = nullptr;\n";
  s += S + "::" + N + "(const " + N + " &other)" + (base.empty() ? "" : " : " + base + "(other)") + " {\n" + nulls +
       "\tcopy_from_(other);\n}\n\n";
  // The self test is required, since release_ would otherwise free the very texts that copy_from_
  // is about to read. The base part is assigned by the base class, because release_ and copy_from_
  // leave it alone.
  s += S + " &" + S + "::operator=(const " + N + " &other) {\n\tif (this != &other) {\n";
  if (!base.empty()) s += "\t\t" + base + "::operator=(other);\n";
  s += "\t\trelease_();\n\t\tcopy_from_(other);\n\t}\n\treturn *this;\n}\n\n";
  // Moves leave the source valid: fresh empty strings, null pointer-held members.
  auto fresh_texts = [&](const std::string &in) {
    std::string b;
    for (const Field &f : m.fields) {
      // A pointer-held member left null is a proper absent value. A required text is not allowed
      // to stay null in the moved-from value, so it gets a new empty text.
      if (f.pointer) continue;
      if (is_text(f)) b += in + "other." + f.name + "_ = " + empty_text(f) + ";\n";
      if (f.kind == Kind::Array && f.texts) b += in + "korvo::util::fresh_texts(other." + f.name + "_);\n";
    }
    return b;
  };
  // swap() exchanges the base part too: the base starts as a default value
  // here, never moved first (a second exchange would give it back).
  // Plain members get a value before the exchange: an indeterminate one
  // handed to the source could be no valid enumerator.
  std::string plain_values;
  for (const Field &f : m.fields) {
    if (f.pointer) continue;
    // Containers of texts, pointers and plain members need a start value here; sequences, nested
    // values and arrays of value classes are already constructed when the body begins.
    if (f.kind == Kind::Plain) plain_values += "\t" + f.name + "_ = " + f.init + ";\n";
    if (f.kind == Kind::Array && !f.class_elements) plain_values += "\t" + f.name + "_ = {};\n";
  }
  // The order matters: null pointers and plain defaults first, then the exchange, then new texts
  // for the source. Without the first step the source would receive indeterminate pointers, and
  // without the last its required texts would be null.
  s += S + "::" + N + "(" + N + " &&other) noexcept" + (base.empty() ? "" : " : " + base + "()") + " {\n" + nulls +
       plain_values + "\tswap(other);\n" + fresh_texts("\t") + "}\n\n";
  s += S + " &" + S + "::operator=(" + N + " &&other) noexcept {\n\tif (this != &other) {\n";
  // After the exchange the source holds what the target had, and release_ gives that back at once
  // instead of leaving it until the source is destroyed. Its own texts are null at that point,
  // which is why fresh_texts must follow.
  s += "\t\tswap(other);\n\t\tother.release_();\n";
  s += fresh_texts("\t\t");
  s += "\t}\n\treturn *this;\n}\n\n";

  // Member-wise constructor.
  if (!m.fields.empty()) {
    // The parameters are copied, so the caller keeps what it passed. The base is not named in the
    // initializer list and is therefore default-constructed; its members are set afterwards
    // through its own setters.
    s += S + "::" + N + "(" + memberwise_params(m) + ") {\n";
    for (const Field &f : m.fields) {
      const std::string v = f.name + "_";
      if (is_text(f)) {
        if (f.pointer)  // a null parameter is an absent member
          s += "\t" + v + " = " + f.name + " != nullptr ? new " + f.value_type + "(*" + f.name + " != nullptr ? " +
               dup(f, "*" + f.name) + " : " + empty_text(f) + ") : nullptr;\n";
        else
          s += "\t" + v + " = " + f.name + " != nullptr ? " + dup(f, f.name) + " : " + empty_text(f) + ";\n";
      } else if (f.pointer) {
        s += "\t" + v + " = " + f.name + " != nullptr ? new " + f.value_type + "(" +
             (is_container(f) ? "korvo::util::deep_copy(*" + f.name + ")" : "*" + f.name) + ") : nullptr;\n";
      } else if (is_container(f)) {
        s += "\t" + v + " = korvo::util::deep_copy(" + f.name + ");\n";
      } else {
        s += "\t" + v + " = " + f.name + ";\n";
      }
    }
    s += "}\n\n";
  }

  // Setters that take a value over, and those of containers, which copy the
  // texts in them (a shallow copy would leave two owners).
  for (const Field &f : m.fields) {
    // The container setter copies into a local before it releases the old content. The argument
    // may be a reference obtained from the accessor of this same member, and releasing first would
    // destroy it before it was read. Plain and nested setters are written inline in the header.
    const std::string v = f.name + "_";
    if (f.pointer)
      s += "void " + S + "::" + f.name + "(" + f.value_type + " *value) {\n" + release_member(f, v, "\t") + "\t" + v +
           " = value;\n}\n\n";
    else if (is_text(f))
      s += "void " + S + "::" + f.name + "(" + f.value_type + " value) {\n\tdds_free(" + v + ");\n\t" + v +
           " = value;\n}\n\n";
    else if (is_container(f))
      s += "void " + S + "::" + f.name + "(const " + f.value_type + " &value) {\n\t" + f.value_type +
           " copy = korvo::util::deep_copy(value);\n" + release_member(f, v, "\t") + "\t" + v +
           " = std::move(copy);\n}\n\n";
  }

  // Conversion to the plain record.
  s += "auto " + S + "::convertToDataType() -> " + N + "_DataType {\n\t" + N + "_DataType data_type{};\n";
  if (!base.empty()) s += "\tdata_type.parent = " + base + "::convertToDataType();\n";
  for (const Field &f : m.fields) {
    const std::string v = f.name + "_", d = "data_type." + f.name, kept = f.name + "_seq";
    // The sequences of an earlier conversion are no longer referred to.
    if (f.keeps) s += "\tkorvo::util::forget(" + kept + ");\n";
    switch (f.kind) {
      case Kind::Nested:
        // A nested value held directly returns its record by value and keeps its sequences in its
        // own lists. One held by pointer needs a record with an address that outlasts this call,
        // so the helper is given this member's list to keep it in.
        s += f.pointer ? "\t" + d + " = korvo::util::held_record(" + v + ", " + kept + ");\n"
                       : "\t" + d + " = " + v + ".convertToDataType();\n";
        break;
      case Kind::Array:
        s += "\tkorvo::util::to_record(" + v + ", " + d + (f.keeps ? ", " + kept : std::string()) + ");\n";
        break;
      case Kind::Sequence:
        s += f.pointer ? "\t" + d + " = " + v + " != nullptr ? korvo::util::to_sequence(*" + v + ", " + kept +
                             ") : nullptr;\n"
                       : "\t" + d + " = korvo::util::to_sequence(" + v + ", " + kept + ");\n";
        break;
      case Kind::String:
      case Kind::Wstring:
        if (f.pointer) {
          // Present is a text (a null one travels as empty), absent is null.
          const std::string empty = f.kind == Kind::Wstring
                                        ? "reinterpret_cast<dds_Wstring>(const_cast<char16_t *>(u\"\"))"
                                        : "const_cast<dds_String>(\"\")";
          // For example, a null holder gives null, a holder of "abc" gives that same pointer, and
          // a holder of a null text gives the empty literal. The literal is shared and constant,
          // so the record's texts may be read but not written or freed.
          s += "\t" + d + " = " + v + " == nullptr ? nullptr : *" + v + " != nullptr ? *" + v + " : " + empty + ";\n";
        } else {
          s += "\t" + d + " = " + v + ";\n";
        }
        break;
      default:
        s += "\t" + d + " = " + v + ";\n";
        break;
    }
  }
  s += "\treturn data_type;\n}\n\n";

  // The `_seq` lists travel with their members, so each list stays beside the content its
  // sequences were made from. The base part is exchanged through the base's swap, which the move
  // constructor and move assignment count on.
  s += "void " + S + "::swap(" + N + " &other_) noexcept {\n\tusing std::swap;\n";
  if (!base.empty()) s += "\t" + base + "::swap(other_);\n";
  for (const Field &f : m.fields) {
    s += "\tswap(" + f.name + "_, other_." + f.name + "_);\n";
    if (f.keeps) s += "\tswap(" + f.name + "_seq, other_." + f.name + "_seq);\n";
  }
  s += "}\n\n";

  // Equality by value: texts by content, pointer-held members by what they
  // point to, containers element by element.
  s += "bool " + S + "::operator==(const " + N + " &other_) const {\n";
  if (!base.empty()) s += "\tif (!" + base + "::operator==(other_)) return false;\n";
  for (const Field &f : m.fields) {
    const std::string v = f.name + "_", o = "other_." + f.name + "_";
    // Library texts are plain pointers, so == on them, or on containers of them, would compare
    // addresses. Those kinds go through helpers that compare content, and the rest use the
    // operator of the type.
    auto same = [&](const std::string &a, const std::string &b) {
      if (is_text(f)) return "korvo::util::same_text(" + a + ", " + b + ")";
      if (is_container(f)) return "korvo::util::same_value(" + a + ", " + b + ")";
      return a + " == " + b;
    };
    if (f.pointer) {
      // Presence is compared before content, so an absent member differs from a present one that
      // holds a default. The second line can then dereference both sides after testing only one.
      s += "\tif ((" + v + " == nullptr) != (" + o + " == nullptr)) return false;\n";
      s += "\tif (" + v + " != nullptr && !(" + same("*" + v, "*" + o) + ")) return false;\n";
    } else if (is_text(f) || is_container(f)) {
      s += "\tif (!" + same(v, o) + ") return false;\n";
    } else {
      s += "\tif (" + v + " != " + o + ") return false;\n";
    }
  }
  s += "\treturn true;\n}\n\n";
  s += "bool " + S + "::operator!=(const " + N + " &other_) const { return !operator==(other_); }\n\n";

  // Stream output.
  s += "std::ostream &" + qualified_output(n) + "(std::ostream &o, const " + S + " &sample) {\n";
  s += "\tkorvo::util::StreamFlagSaver flag_saver(o);\n\to << \"[\";\n";
  if (!base.empty()) s += "\to << static_cast<const " + base + " &>(sample) << \", \";\n";
  for (const Field &f : m.fields) {
    const std::string v = "sample." + f.name + "()";
    // Each member is followed by ", ", the last one too: a structure with members a and b prints
    // as "[a : 1, b : 2, ]". Code that compares or parses this output depends on that ending.
    s += "\to << \"" + f.name + " : \";\n";
    if (f.pointer)
      s += "\tif (" + v + " != nullptr) o << korvo::util::printable(*" + v + ");\n\telse o << \"null\";\n";
    else if (is_container(f))
      s += "\to << \"[\";\n\tfor (const auto &_item : " + v + ") o << korvo::util::printable(_item) << \" \";\n" +
           "\to << \"]\";\n";
    else
      s += "\to << korvo::util::printable(" + v + ");\n";
    s += "\to << \", \";\n";
  }
  s += "\to << \"]\";\n\treturn o;\n}\n";
  return s;
}

// ---- Unions ---------------------------------------------------------------

struct Branch {
  Field field;
  // A branch can carry several labels, as in "case 1: case 2:". The first one has a special role:
  // the branch's setter stores it as the discriminator.
  std::vector<std::string> labels;  // C++ case label expressions
  // Can be true together with labels, when "default:" stands beside "case 3:" on one branch.
  bool is_default = false;
};

struct UnionModel {
  const idl_node *node;
  std::string disc;  // C type of the discriminator
  std::vector<Branch> branches;
  bool keeps = false;  // a branch's conversions make library sequences to keep (`v_seq`)
};

bool union_model(const idl_node *n, UnionModel *m, std::string *error) {
  m->node = n;
  const idl_typespec *d = resolved(&n->u.union_.discriminator);
  // The discriminator's typedefs are looked through, so accessors, case labels and the record's
  // `_d` are written with the underlying C type.
  m->disc = c_type(d);
  bool ok = true;
  for_each<const idl_node>(n->u.union_.cases, [&](const idl_node *c) {
    Branch b;
    // Branches are classified with in_union set and without pointers. A single wide string passes
    // classify, which has no rule against it, and is refused just below; wide strings inside
    // containers are already refused by element_of.
    ok = ok && classify(n, str(c->name), &c->u.case_.type, dimensions(c), false, true, &b.field, error, c);
    if (ok && b.field.kind == Kind::Wstring) {
      fault(error, c, "union branch '" + str(c->name) + "' is a wide string, which --rpc does not support");
      ok = false;
    }
    m->keeps = m->keeps || b.field.keeps;
    // Only the value side changes: the record keeps dds_String. std::string lets the variant copy,
    // move and compare the branch by content without help from generated code.
    if (b.field.kind == Kind::String) b.field.value_type = "std::string";
    for_each<const idl_constvalue>(c->u.case_.labels, [&](const idl_constvalue *l) {
      if (l->text.len == 0) return;  // the default label
      // The cast gives the label the discriminator's type, which an enumeration requires in a case
      // label. A label of value 2 becomes static_cast<T>(2), with T the discriminator's C type.
      b.labels.push_back("static_cast<" + m->disc + ">(" + std::to_string(static_cast<int64_t>(l->int_value)) +
                         (d->kind == TYPESPEC_ULONG || d->kind == TYPESPEC_ULONGLONG ? "u" : "") + ")");
      // Replaces the text just added by the bare 32-bit unsigned number, so the largest label
      // reads 4294967295u.
      if (d->kind == TYPESPEC_ULONG) b.labels.back() = std::to_string(static_cast<uint32_t>(l->int_value)) + "u";
    });
    b.is_default = c->u.case_.has_default != 0;
    m->branches.push_back(b);
  });
  return ok;
}

std::string union_header(const UnionModel &m) {
  const idl_node *n = m.node;
  const std::string N = str(n->name), F = flat(n), G = upper(F);
  std::string h = banner() + "#ifndef __" + G + "_HPP__\n#define __" + G + "_HPP__\n\n" + kValueIncludes;
  h += imports(n) + "\n";
  h += "typedef struct " + F + "_DataType {\n\t" + m.disc + " _d;\n\tunion {\n";
  for (const Branch &b : m.branches) {
    Field f = b.field;
    if (f.kind == Kind::String) f.record_type = "dds_String";
    h += "\t" + record_member(f);
  }
  // A union without branches still needs a member for its record; conversions do not touch it.
  if (m.branches.empty()) h += "\t\tdds_Octet unused_;\n";
  h += "\t} _u;\n} " + F + "_DataType;\n\n";
  h += namespaces_open(n);
  h += "using " + N + "_DataType = ::" + F + "_DataType;\n\n";
  // std::monostate takes index 0, so branch i of the list (counted from 0) is alternative i + 1.
  // branch_ returns the same numbers, with 0 for no branch, and this match is what lets accessors
  // compare the two directly.
  std::string alternatives = "std::monostate";
  for (const Branch &b : m.branches) alternatives += ", " + b.field.value_type;
  h += "class " + N + " {\n public:\n";
  h += "\t" + N + "();\n\t" + N + "(const " + N + "_DataType &data);\n";
  h += "\t" + N + "(" + N + " &&other) noexcept;\n\t" + N + " &operator=(" + N + " &&other) noexcept;\n";
  // The sequences a conversion made stay with the value that made them.
  if (m.keeps)
    h += "\t" + N + "(const " + N + " &other);\n\t" + N + " &operator=(const " + N + " &other);\n\t~" + N + "();\n\n";
  else
    h +=
        "\t" + N + "(const " + N + " &other) = default;\n\t" + N + " &operator=(const " + N + " &other) = default;\n\n";
  h += "\t" + m.disc + " &_d() noexcept { return d_; }\n";
  h += "\tconst " + m.disc + " &_d() const noexcept { return d_; }\n";
  h += "\tvoid _d(" + m.disc + " value) noexcept { d_ = value; }\n\n";
  for (size_t i = 0; i < m.branches.size(); i++) {
    const Branch &b = m.branches[i];
    // Alternatives are addressed by index and not by type, because two branches may share a type,
    // such as two longs, and access by type would then not compile.
    const std::string T = b.field.value_type, name = b.field.name, I = std::to_string(i + 1);
    h += "\t" + T + " &" + name + "() {\n\t\tif (branch_(d_) != " + I + ")\n\t\t\tthrow std::runtime_error(\"" + F +
         "::" + name + " not selected by the discriminator\");\n";
    // After _d(value) the variant may still hold the former branch. The non-const accessor then
    // replaces it by a default value of the selected branch, so "set _d, then assign through the
    // accessor" works. The const accessor cannot do this and throws.
    h += "\t\tif (v_.index() != " + I + ") v_.emplace<" + I + ">();\n\t\treturn std::get<" + I + ">(v_);\n\t}\n";
    h += "\tconst " + T + " &" + name + "() const {\n\t\tif (branch_(d_) != " + I +
         ")\n\t\t\tthrow std::runtime_error(\"" + F + "::" + name + " not selected by the discriminator\");\n";
    h += "\t\tif (v_.index() != " + I + ")\n\t\t\tthrow std::runtime_error(\"" + F + "::" + name +
         " not present in variant\");\n\t\treturn std::get<" + I + ">(v_);\n\t}\n";
    // A setter can choose the discriminator only where a label names one. A default branch gets no
    // setter, as no single value stands for it: set _d first and assign through the accessor. For
    // "case 1: case 2:" the setter stores 1, even if _d was 2.
    if (!b.is_default && !b.labels.empty()) {
      h += "\tvoid " + name + "(const " + T + " &value) {\n\t\tv_.emplace<" + I + ">(value);\n\t\td_ = " + b.labels[0] +
           ";\n\t}\n";
      h += "\tvoid " + name + "(" + T + " &&value) {\n\t\tv_.emplace<" + I +
           ">(std::move(value));\n\t\td_ = " + b.labels[0] + ";\n\t}\n";
    }
  }
  h += "\n\t// The plain record of this value, valid while the value lives unchanged.\n";
  h += "\t" + N + "_DataType convertToDataType();\n\n";
  h += "\tbool operator==(const " + N + " &other_) const;\n\tbool operator!=(const " + N + " &other_) const;\n";
  // Value-initialization gives zero. Whether zero selects a branch depends on the labels, so a new
  // union may hold a value or nothing.
  h += "\tstatic " + m.disc + " default_discriminator() { return " + m.disc + "(); }\n";
  h += "\tvoid swap(" + N + " &other_) noexcept;\n";
  h += "\t// The alternative the discriminator selects: a branch's index from 1, 0 for none.\n";
  h += "\tstatic size_t branch_(" + m.disc + " d) noexcept;\n\n private:\n";
  h += "\t" + m.disc + " d_ = default_discriminator();\n\tstd::variant<" + alternatives + "> v_;\n";
  if (m.keeps) h += "\tstd::vector<void *> v_seq;\n";
  h += "};\n\n";
  h += "inline void swap(" + N + " &a, " + N + " &b) noexcept { a.swap(b); }\n";
  h += "std::ostream &operator<<(std::ostream &o, const " + N + " &sample);\n\n";
  h += namespaces_close(n);
  h += "\n#endif /* __" + G + "_HPP__ */\n";
  return h;
}

std::string union_source(const UnionModel &m) {
  const idl_node *n = m.node;
  const std::string N = str(n->name), S = scoped(n), F = flat(n);
  std::string s =
      "#include <ostream>\n#include <rpc/korvo/util/StreamFlagSaver.hpp>\n"
      "#include <rpc/korvo/util/ValueRecords.hpp>\n#include <" +
      path(n) + ".hpp>\n\n/* " + F + " */\n";
  size_t default_index = 0;
  // Maps a discriminator to its alternative. With a branch a for cases 1 and 2 and a default
  // branch b, it returns 1 for 1 and 2, and 2 for anything else; without b it would return 0
  // there.
  s += "size_t " + S + "::branch_(" + m.disc + " d) noexcept {\n";
  bool any_label = false;
  for (const Branch &b : m.branches) any_label = any_label || !b.labels.empty();
  if (any_label) {
    s += "\tswitch (d) {\n";
    for (size_t i = 0; i < m.branches.size(); i++) {
      for (const std::string &l : m.branches[i].labels) s += "\t\tcase " + l + ":\n";
      if (!m.branches[i].labels.empty()) s += "\t\t\treturn " + std::to_string(i + 1) + ";\n";
      if (m.branches[i].is_default) default_index = i + 1;
    }
    s += "\t\tdefault:\n\t\t\treturn " + std::to_string(default_index) + ";\n\t}\n";
  } else {
    // With no case label there is nothing to switch on: the result is constant, the default
    // branch's index or 0.
    for (size_t i = 0; i < m.branches.size(); i++)
      if (m.branches[i].is_default) default_index = i + 1;
    s += "\t(void)d;\n\treturn " + std::to_string(default_index) + ";\n";
  }
  s += "}\n\n";
  // A new value holds the value-initialized branch its discriminator
  // selects, as a decoded one does.
  s += S + "::" + N + "() {\n\tswitch (branch_(d_)) {\n";
  for (size_t i = 0; i < m.branches.size(); i++) {
    const std::string I = std::to_string(i + 1);
    s += "\t\tcase " + I + ":\n\t\t\tv_.emplace<" + I + ">();\n\t\t\tbreak;\n";
  }
  s += "\t\tdefault:\n\t\t\tbreak;\n\t}\n}\n\n";
  // d_ is set before the body because branch_(d_) decides which member of the record's union is
  // read. Reading any other would interpret bytes of a different type, for example a number as a
  // text pointer.
  s += S + "::" + N + "(const " + N + "_DataType &data) : d_(data._d) {\n\tswitch (branch_(d_)) {\n";
  for (size_t i = 0; i < m.branches.size(); i++) {
    const Field &f = m.branches[i].field;
    const std::string I = std::to_string(i + 1), d = "data._u." + f.name;
    if (is_container(f)) {
      // The alternative is created empty and filled in place through the reference that emplace
      // returns, which avoids a temporary container.
      s += "\t\tcase " + I + ":\n\t\t\tkorvo::util::from_record(" + d + ", v_.emplace<" + I + ">());\n\t\t\tbreak;\n";
      continue;
    }
    s += "\t\tcase " + I + ":\n\t\t\tv_.emplace<" + I + ">(";
    // std::string cannot be built from a null pointer, so a null text in the record becomes an
    // empty string.
    if (f.kind == Kind::String)
      s += d + " != nullptr ? " + d + " : \"\"";
    else if (f.kind == Kind::Nested)
      s += f.value_type + "(" + d + ")";
    else
      s += d;
    s += ");\n\t\t\tbreak;\n";
  }
  s += "\t\tdefault:\n\t\t\tbreak;\n\t}\n}\n\n";
  s += S + "::" + N + "(" + N + " &&other) noexcept : d_(other.d_), v_(std::move(other.v_)) {\n";
  // The source ends with no alternative at all, unlike a new value, which holds the branch its
  // discriminator selects. Its non-const accessor creates that branch on demand.
  s += "\tother.d_ = default_discriminator();\n\tother.v_ = std::monostate{};\n}\n\n";
  s += S + " &" + S + "::operator=(" + N + " &&other) noexcept {\n\tif (this != &other) {\n";
  s += "\t\td_ = other.d_;\n\t\tv_ = std::move(other.v_);\n\t\tother.d_ = default_discriminator();\n";
  s += "\t\tother.v_ = std::monostate{};\n\t}\n\treturn *this;\n}\n\n";
  if (m.keeps) {
    // Copies take the value only; the sequences a conversion made stay with
    // the value that made them, which deletes them.
    s += S + "::" + N + "(const " + N + " &other) : d_(other.d_), v_(other.v_) {}\n\n";
    s += S + " &" + S + "::operator=(const " + N + " &other) {\n\tif (this != &other) {\n\t\td_ = other.d_;\n";
    s += "\t\tv_ = other.v_;\n\t}\n\treturn *this;\n}\n\n";
    s += S + "::~" + N + "() { korvo::util::forget(v_seq); }\n\n";
  }
  s += "auto " + S + "::convertToDataType() -> " + N + "_DataType {\n\t" + N + "_DataType data_type{};\n";
  if (m.keeps) s += "\tkorvo::util::forget(v_seq);\n";
  s += "\tdata_type._d = d_;\n\tswitch (v_.index()) {\n";
  for (size_t i = 0; i < m.branches.size(); i++) {
    const Field &f = m.branches[i].field;
    const std::string I = std::to_string(i + 1), d = "data_type._u." + f.name;
    if (is_container(f)) {
      s += "\t\tcase " + I + ":\n\t\t\tkorvo::util::to_record(std::get<" + I + ">(v_), " + d +
           (f.keeps ? ", v_seq" : "") + ");\n\t\t\tbreak;\n";
      continue;
    }
    s += "\t\tcase " + I + ":\n\t\t\t" + d + " = ";
    // The record borrows the characters of the std::string; the cast is there only because
    // dds_String is not const. Changing or destroying the union ends the validity of that pointer.
    if (f.kind == Kind::String)
      s += "const_cast<char *>(std::get<" + I + ">(v_).c_str())";
    else if (f.kind == Kind::Nested)
      s += "std::get<" + I + ">(v_).convertToDataType()";
    else
      s += "std::get<" + I + ">(v_)";
    s += ";\n\t\t\tbreak;\n";
  }
  s += "\t\tdefault:\n\t\t\tbreak;\n\t}\n\treturn data_type;\n}\n\n";
  // v_seq is left out on purpose: each list stays with the object that filled it, which releases
  // it at its next conversion or its end.
  s += "void " + S + "::swap(" + N + " &other_) noexcept {\n\tusing std::swap;\n\tswap(d_, other_.d_);\n";
  s += "\tv_.swap(other_.v_);\n}\n\n";
  // Two values with the same branch and content but different labels are unequal: with "case 1:
  // case 2:" on one branch, _d 1 differs from _d 2. The variant then compares its index and
  // content, which works for texts because they are std::string here.
  s += "bool " + S + "::operator==(const " + N + " &other_) const {\n\tif (_d() != other_._d()) return false;\n";
  s += "\treturn v_ == other_.v_;\n}\n\n";
  s += "bool " + S + "::operator!=(const " + N + " &other_) const { return !operator==(other_); }\n\n";
  s += "std::ostream &" + qualified_output(n) + "(std::ostream &o, const " + S + " &sample) {\n";
  s += "\tkorvo::util::StreamFlagSaver flag_saver(o);\n\to << \"[\";\n";
  s += "\to << \"_d: \" << korvo::util::printable(sample._d()) << \", \";\n";
  s += "\tswitch (" + S + "::branch_(sample._d())) {\n";
  for (size_t i = 0; i < m.branches.size(); i++) {
    const Branch &b = m.branches[i];
    const std::string I = std::to_string(i + 1), name = b.field.name;
    s += "\t\tcase " + I + ":\n";
    // The sample is const, so its accessor throws when the variant does not hold the branch that
    // the discriminator selects. Catching it here keeps output of such a value from ending in an
    // exception.
    s += "\t\t\ttry {\n";
    if (b.is_default)
      s += "\t\t\t\to << \"" + name + ": <\" << std::hex << korvo::util::printable(sample." + name + "()) << \">\";\n";
    else
      s += "\t\t\t\to << \"" + name + ": \" << korvo::util::printable(sample." + name + "()) << \", \";\n";
    s += "\t\t\t} catch (const std::runtime_error &) {\n\t\t\t\to << \"" + name + ": -\";\n\t\t\t}\n\t\t\tbreak;\n";
  }
  s += "\t\tdefault:\n\t\t\tbreak;\n\t}\n\to << \"]\";\n\treturn o;\n}\n";
  return s;
}

// ---- Enumerations, bitmasks, typedefs ---------------------------------------

std::string simple_header(const idl_node *n, std::string *error) {
  const std::string N = str(n->name), F = flat(n), G = upper(F);
  std::string h = banner() + "#ifndef __" + G + "_HPP__\n#define __" + G + "_HPP__\n\n#include <korvodds/dds.h>\n";
  if (n->kind == NODE_TYPEDEF) h += "#include <array>\n#include <vector>\n";
  h += imports(n) + "\n";
  // The library keeps enumerations and bitmasks in 4 bytes (or their bit
  // bound's unsigned type for bitmasks).
  if (n->kind == NODE_ENUM) {
    h += "typedef enum {\n";
    for_each<const idl_node>(n->u.enum_.enumerators, [&](const idl_node *e) {
      // C enumerators share the scope around their type, here the global one, so they are prefixed
      // with the flat type name to keep two enumerations with a common enumerator apart. RED of
      // A::Color becomes A_Color_RED, and a constant A::RED is added in the module.
      h += "\t" + F + "_" + str(e->name) + " = " +
           std::to_string(static_cast<int64_t>(e->u.enumerator.value.int_value)) + ",\n";
    });
    h += "} " + F + ";\n\n" + namespaces_open(n) + "using " + N + " = ::" + F + ";\n";
    for_each<const idl_node>(n->u.enum_.enumerators, [&](const idl_node *e) {
      h += "constexpr " + N + " " + str(e->name) + " = ::" + F + "_" + str(e->name) + ";\n";
    });
    h += namespaces_close(n);
  } else if (n->kind == NODE_BITMASK) {
    int32_t bound = n->u.bitmask.bit_bound;
    // Must match library_sequence, since a sequence of this bitmask is stored in the library
    // sequence with elements of this size.
    std::string t = bound > 0 && bound <= 8    ? "uint8_t"
                    : bound > 0 && bound <= 16 ? "uint16_t"
                    : bound > 32               ? "uint64_t"
                                               : "uint32_t";
    h += "typedef " + t + " " + F + ";\n\n" + namespaces_open(n) + "using " + N + " = ::" + F + ";\n";
    for_each<const idl_node>(n->u.bitmask.bit_values, [&](const idl_node *b) {
      // The shift is done in 64 bits and narrowed afterwards. With a plain int, a flag at position
      // 40 would be shifted out of range, which is undefined.
      h += "constexpr " + N + " " + str(b->name) + " = static_cast<" + N + ">(uint64_t{1} << " +
           std::to_string(b->u.bit_value.position) + ");\n";
    });
    h += namespaces_close(n);
  } else {  // typedef: the C type its value classes use
    Field f;
    // Classified like a structure member without a pointer, so a typedef of an array becomes a
    // nested std::array and one of a string the library's text pointer, which the alias does not
    // own.
    if (!classify(n, N, &n->u.typedef_.type, dimensions(n), false, false, &f, error)) return {};
    h += namespaces_open(n) + "using " + N + " = " + f.value_type + ";\n" + namespaces_close(n);
  }
  h += "\n#endif /* __" + G + "_HPP__ */\n";
  return h;
}

}  // namespace

bool rpc_value_type(const idl_node *owner, const std::string &name, const idl_typespec *type, std::string *cpp_type,
                    bool *text, std::string *error) {
  // Parameters and results are classified as plain members: no dimensions, no pointer, not in a
  // union. On failure `cpp_type` and `text` are left as they were.
  Field f;
  if (!classify(owner, name, type, {}, false, false, &f, error)) return false;
  *cpp_type = f.value_type;
  *text = f.kind == Kind::String || f.kind == Kind::Wstring;
  return true;
}

// Builds the same models as the generators and throws them away, so a check on the input and the
// later generation cannot disagree about a shape. Enumerations, bitmasks and other kinds have no
// member to refuse.
bool rpc_value_shapes(const idl_node *node, std::string *error) {
  if (node->kind == NODE_STRUCT) {
    StructModel m;
    return struct_model(node, &m, error);
  }
  if (node->kind == NODE_UNION) {
    UnionModel m;
    return union_model(node, &m, error);
  }
  if (node->kind == NODE_TYPEDEF) {
    Field f;
    return classify(node, str(node->name), &node->u.typedef_.type, dimensions(node), false, false, &f, error);
  }
  return true;
}

bool rpc_value_class(const idl_node *node, std::string *header, std::string *source, std::string *error) {
  // Clearing comes first because the last path below judges success by `error` being empty; a
  // message left from an earlier call would turn a good header into a failure.
  error->clear();
  source->clear();
  if (node->kind == NODE_STRUCT) {
    StructModel m;
    if (!struct_model(node, &m, error)) return false;
    *header = struct_header(m);
    *source = struct_source(m);
    return true;
  }
  if (node->kind == NODE_UNION) {
    UnionModel m;
    if (!union_model(node, &m, error)) return false;
    *header = union_header(m);
    *source = union_source(m);
    return true;
  }
  *header = simple_header(node, error);
  return error->empty();
}

namespace {

// Type-support functions that take a value exist for these two kinds. The rest get the accessor
// alone, which other types' descriptions refer to.
bool has_samples(const idl_node *n) {
  return n->kind == NODE_STRUCT || n->kind == NODE_UNION;
}

std::vector<const idl_node *> referenced_types(const idl_node *n) {
  std::vector<const idl_node *> out;
  pn_linkedlist *list = node_get_imports(n, nullptr, false);
  for_each<const idl_node>(list, [&](const idl_node *d) {
    // The type itself is left out, or its reference table would contain its own accessor.
    if (d != n && (d->kind & (NODE_STRUCT | NODE_UNION | NODE_ENUM | NODE_BITMASK | NODE_TYPEDEF)) != 0)
      out.push_back(d);
  });
  if (list != nullptr) pn_linkedlist_destroy(list);
  // The imports leave out what optional and external members refer to; the
  // type description needs those too.
  if (n->kind == NODE_STRUCT) {
    StructModel m;
    // The fault is dropped because only the fields are wanted here. Members after a refused one
    // are empty with a false pointer flag, and held_types passes over them before touching their
    // null type.
    std::string ignored;
    struct_model(n, &m, &ignored);
    for (const idl_node *d : held_types(m.fields)) {
      // Starting with the self test drops a structure that holds itself, just as the import loop
      // above does.
      bool seen = d == n;
      for (const idl_node *r : out) seen = seen || r == d;
      if (!seen) out.push_back(d);
    }
  }
  return out;
}

}  // namespace

std::string rpc_typesupport_header(const idl_node *n) {
  const std::string N = str(n->name), F = flat(n), G = upper(F), S = scoped(n);
  std::string h = banner() + "#ifndef __" + G + "_TYPESUPPORT_HPP__\n#define __" + G + "_TYPESUPPORT_HPP__\n\n";
  h += "#include <korvodds/dds.h>\n#include <stddef.h>\n#include \"" + N + ".hpp\"\n\n";
  h += "// The process-wide type support of " + S + ", built on first use; null when it cannot be built.\n";
  h += "dds_TypeSupport *" + F + "TypeSupport_get_instance();\n";
  // The declarations from here on must stay in step with the definitions in
  // rpc_typesupport_source, which tests has_samples as well.
  if (has_samples(n)) {
    const std::string T = F + "TypeSupport_";
    h += "dds_ReturnCode_t " + T + "register_type(const dds_DomainParticipant *domain, const char *type_name);\n";
    h += "const char *" + T + "get_type_name();\n";
    h += "// A new default value (delete with _free).\n" + S + " *" + T + "alloc();\n";
    h += "void " + T + "free(" + S + " *data);\n";
    h += "// The serialized plain record of the value (free with dds_free), or null.\n";
    h += "void *" + T + "serialize(" + S + " *data, size_t *output_size);\n";
    h += "void *" + T + "serialize_w_repr_id(" + S +
         " *data, size_t *output_size, dds_DataRepresentationId_t repr_id);\n";
    h += "// A new value decoded from serialized bytes (delete with _free), or null.\n";
    h += S + " *" + T + "deserialize(void *input, size_t input_size);\n";
  }
  h += "\n#endif  // __" + G + "_TYPESUPPORT_HPP__\n";
  return h;
}

bool rpc_typesupport_source(const idl_node *n, std::string *source, std::string *error) {
  const std::string F = flat(n), S = scoped(n), T = F + "TypeSupport_";
  pn_linkedlist *pieces = node_dump_meta(n, false);
  // A null list means that no description could be made. It is reported as a fault, since a type
  // support built from an empty description would fail only when the program runs.
  if (pieces == nullptr) {
    fault(error, n, "no type description can be written for " + str(n->scoped_name));
    return false;
  }
  std::string s = banner() + "#include <" + path(n) + "TypeSupport.hpp>\n";
  std::vector<const idl_node *> refs = referenced_types(n);
  // Each referenced type's accessor is declared in its own type-support header, so generating a
  // type requires the type-support files of the types it refers to as well.
  for (const idl_node *r : refs) s += "#include <" + path(r) + "TypeSupport.hpp>\n";
  uint64_t count = 0;
  std::string arr;
  for_each<const idl_string>(pieces, [&](const idl_string *p) {
    // Each piece becomes one array element, and `count` tells the library how many there are, as
    // the array has no end marker. The text is copied here, so the pieces can be freed right after
    // the loop.
    arr += "\t\"" + tmpl_string_literal(std::string_view(p->data != nullptr ? p->data : "", p->len)) + "\",\n";
    count++;
  });
  idl_meta_list_free(pieces);
  s += "\nnamespace {\n\nconst char *const metadata_str_arr[] = {\n" + arr + "};\n\n";
  // C++ has no arrays of size zero, so the table is written only when there is something in it;
  // the accessor passes "nullptr, 0" otherwise.
  if (!refs.empty()) {
    s += "dds_TypeSupport *(*const references[])(void) = {\n";
    // Stores the accessors' addresses instead of calling them. Nothing is built while the program
    // starts, and two types that refer to each other can both have a table.
    for (const idl_node *r : refs) s += "\t" + flat(r) + "TypeSupport_get_instance,\n";
    s += "};\n\n";
  }
  // The handle and the tables sit in an unnamed namespace, so the identical names in the sources
  // of other types do not collide when linked.
  s += "dds_TypeSupport_singleton ts;\n\n}  // namespace\n\n";
  s += "dds_TypeSupport *" + F +
       "TypeSupport_get_instance() {\n\treturn dds_TypeSupport_get_singleton(&ts, metadata_str_arr, " +
       std::to_string(count) + ", " + (refs.empty() ? "nullptr, 0" : "references, " + std::to_string(refs.size())) +
       ");\n}\n";
  if (has_samples(n)) {
    s += "\ndds_ReturnCode_t " + T + "register_type(const dds_DomainParticipant *domain, const char *type_name) {\n";
    s += "\treturn dds_TypeSupport_register_type(" + F +
         "TypeSupport_get_instance(), const_cast<dds_DomainParticipant *>(domain), type_name);\n}\n\n";
    s += "const char *" + T + "get_type_name() {\n\treturn dds_TypeSupport_get_type_name(" + F +
         "TypeSupport_get_instance());\n}\n\n";
    s += S + " *" + T + "alloc() {\n\treturn new " + S + "();\n}\n\n";
    s += "void " + T + "free(" + S + " *data) {\n\tdelete data;\n}\n\n";
    s += "void *" + T + "serialize(" + S + " *data, size_t *output_size) {\n";
    s += "\tdds_TypeSupport *type = " + F + "TypeSupport_get_instance();\n";
    // On this early return `output_size` is left untouched, so a caller has to test the pointer
    // before it reads the size.
    s += "\tif (type == nullptr || data == nullptr) return nullptr;\n";
    // The record borrows from `data`, so the value must not be changed by another thread while it
    // is serialized. The conversion also renews the value's kept sequences, which is why `data` is
    // not const.
    s += "\tauto record = data->convertToDataType();\n\tuint64_t size = 0;\n";
    s += "\tvoid *out = dds_TypeSupport_serialize(type, &record, &size);\n";
    s += "\tif (output_size != nullptr) *output_size = static_cast<size_t>(size);\n\treturn out;\n}\n\n";
    s += "void *" + T + "serialize_w_repr_id(" + S +
         " *data, size_t *output_size, dds_DataRepresentationId_t repr_id) {\n";
    s += "\tdds_TypeSupport *type = " + F + "TypeSupport_get_instance();\n";
    s += "\tif (type == nullptr || data == nullptr) return nullptr;\n";
    s += "\tauto record = data->convertToDataType();\n\tuint64_t size = 0;\n";
    s += "\tvoid *out = dds_TypeSupport_serialize_w_repr_id(type, &record, &size, repr_id);\n";
    s += "\tif (output_size != nullptr) *output_size = static_cast<size_t>(size);\n\treturn out;\n}\n\n";
    s += S + " *" + T + "deserialize(void *input, size_t input_size) {\n";
    s += "\tdds_TypeSupport *type = " + F + "TypeSupport_get_instance();\n";
    // The library takes a 32-bit size. Without this test a larger input would be cut down by the
    // cast and decoded as if it were shorter.
    s += "\tif (type == nullptr || input == nullptr || input_size > UINT32_MAX) return nullptr;\n";
    s += "\tvoid *record = dds_TypeSupport_deserialize(type, input, static_cast<uint32_t>(input_size));\n";
    s += "\tif (record == nullptr) return nullptr;\n";
    s += "\t" + S + " *value = nullptr;\n";
    // Building the value can throw, for instance when memory runs out. The exception is turned
    // into a null result so that the record below is freed on this path too.
    s += "\ttry {\n\t\tvalue = new " + S + "(*static_cast<const " + F + "_DataType *>(record));\n";
    s += "\t} catch (...) {\n\t\tvalue = nullptr;\n\t}\n";
    // The record can go at once because the value class copied everything out of it.
    s += "\tdds_TypeSupport_free(type, record);\n\treturn value;\n}\n";
  }
  *source = s;
  return true;
}

std::string rpc_constant_header(const idl_node *n) {
  const std::string F = flat(n), G = upper(F);
  std::string h = banner() + "#ifndef __" + G + "_HPP__\n#define __" + G + "_HPP__\n\n#include <korvodds/dds.h>\n\n";
  // Typedefs are looked through, so a constant declared through one is written with the underlying
  // type and the matching literal form.
  const idl_typespec *t = resolved(&n->u.const_.type);
  std::string type = t->kind == TYPESPEC_STRING ? "char *const" : c_type(t);
  // Three forms of literal follow: unsigned kinds keep this decimal with a "u", as in (7u);
  // strings and floating-point values use their stored text; other kinds are reread as signed, so
  // a stored -3 is written as (-3) and not as a huge unsigned number.
  std::string value = std::to_string(n->u.const_.value.int_value) + "u";
  if (t->kind == TYPESPEC_STRING || n->u.const_.value.is_float)
    value = str(n->u.const_.value.text);
  else if ((t->kind & (TYPESPEC_ULONG | TYPESPEC_ULONGLONG | TYPESPEC_USHORT | TYPESPEC_OCTET | TYPESPEC_UINT8)) == 0)
    value = std::to_string(static_cast<int64_t>(n->u.const_.value.int_value));
  if (t->kind == TYPESPEC_STRING) type = "const char *const";
  // The value is put in parentheses, and an enumeration constant is cast, because C++ does not
  // convert an integer to an enumeration implicitly.
  h += "const " + (t->kind == TYPESPEC_STRING ? std::string("char *const") : type) + " " + F + " = (" +
       (t->kind == TYPESPEC_ENUM ? "static_cast<" + type + ">(" + value + ")" : value) + ");\n\n";
  h += "#endif /* __" + G + "_HPP__ */\n";
  return h;
}
