// The C# type code: for a struct, union or typedef a data class with public
// fields, a serializer class that writes and reads them on the binding's CDR
// stream, and a type-support class handing the library the type's
// metastring; an enum becomes a C# enum. Every renderer assembles its text in
// memory and writes it at once, so a refused member leaves no half class.
#include "tmpl_cs.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "idl_gen_helpers.h"
#include "idl_meta.h"
#include "idlstring.h"
#include "memory.h"

namespace {

// The spelling buffers of the renderers: a longer name is refused, never cut.
constexpr size_t kNameMax = 1024;
// Array dimensions a field declaration can carry (its commas fit 64 bytes).
constexpr size_t kDimensionsMax = 64;

// A member the renderer cannot write; the message names the file, the line
// and the member.
struct refused {
  std::string message;
};

std::string take(idl_string s) {
  std::string r(s.data != nullptr ? s.data : "", s.data != nullptr ? s.len : 0);
  idl_string_free(&s);
  return r;
}

std::string name_of(const idl_node *n) {
  return std::string(n->name.data != nullptr ? n->name.data : "", n->name.len);
}

std::string fmt(const char *format, auto... args) {
  int n = std::snprintf(nullptr, 0, format, args...);
  std::string r(static_cast<size_t>(n), '\0');
  std::snprintf(r.data(), r.size() + 1, format, args...);
  return r;
}

template <typename T>
void for_each(const pn_linkedlist *list, auto &&fn) {
  if (list == nullptr) return;
  for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) fn(static_cast<T *>(n->element));
}

// The line of the IDL file that declares `member` (0 when it is not found
// there, as for a member of an included file): the tree keeps no positions
// once it is built, so the declaration is looked for in the text.
size_t declaring_line(const char *idl_path, const std::string &member) {
  if (idl_path == nullptr) return 0;
  std::ifstream in(idl_path);
  const std::regex declarator("(^|[^A-Za-z0-9_])" + member + "\\s*(\\[[^\\]]*\\]\\s*)*[;,]");
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (std::regex_search(line, declarator)) return number;
  }
  return 0;
}

[[noreturn]] void refuse(const argparse *args, const idl_node *where, const std::string &why) {
  const char *file = args != nullptr && args->idl_path != nullptr ? args->idl_path : "<idl>";
  std::string scoped = take(node_fqn_to_string(where, "::"));
  size_t line = declaring_line(args != nullptr ? args->idl_path : nullptr, name_of(where));
  throw refused{fmt("%s:%zu: member %s: %s", file, line, scoped.c_str(), why.c_str())};
}

// T: the scoped name joined with ".".
std::string dotted(const idl_node *n) {
  return take(node_fqn_to_string(n, "."));
}

const idl_typespec *innermost(const idl_typespec *t) {
  while (t->kind == TYPESPEC_SEQUENCE) t = &t->value.seq->element;
  return t;
}

const idl_typespec *resolved(const idl_typespec *t) {
  while (t->kind == TYPESPEC_ALIAS && t->value.node != nullptr) t = &t->value.node->u.typedef_.type;
  return t;
}

const char *primitive_name(uint32_t kind) {
  switch (kind) {
    case TYPESPEC_BOOLEAN:
      return "bool";
    case TYPESPEC_CHAR:
    case TYPESPEC_WCHAR:
      return "char";
    case TYPESPEC_OCTET:
    case TYPESPEC_UINT8:
      return "byte";
    case TYPESPEC_INT8:
      return "sbyte";
    case TYPESPEC_SHORT:
      return "short";
    case TYPESPEC_LONG:
      return "int";
    case TYPESPEC_LONGLONG:
      return "long";
    case TYPESPEC_USHORT:
      return "ushort";
    case TYPESPEC_ULONG:
      return "uint";
    case TYPESPEC_ULONGLONG:
      return "ulong";
    case TYPESPEC_FLOAT:
      return "float";
    case TYPESPEC_DOUBLE:
      return "double";
    case TYPESPEC_STRING:
    case TYPESPEC_WSTRING:
      return "string";
    default:
      return nullptr;
  }
}

// The C# spelling of a type reference; `member` is named when there is none.
std::string cs_type(const idl_typespec *t, const argparse *args, const idl_node *member) {
  std::string r;
  if (const char *p = primitive_name(t->kind)) {
    r = p;
  } else if (t->kind == TYPESPEC_SEQUENCE) {
    r = "Sequence<" + cs_type(&t->value.seq->element, args, member) + ">";
  } else if ((t->kind & (TYPESPEC_STRUCT | TYPESPEC_UNION | TYPESPEC_ENUM | TYPESPEC_ALIAS | TYPESPEC_BITMASK)) != 0 &&
             t->value.node != nullptr) {
    r = dotted(t->value.node);
  } else {
    idl_string *o = idl_string_create(16);
    if (o == nullptr) throw std::bad_alloc();
    typespec_to_idl_type(t, o);
    std::string idl(o->data != nullptr ? o->data : "", o->len);
    idl_string_destroy(o);
    refuse(args, member, "the type " + (idl.empty() ? std::string("<unknown>") : idl) + " has no C# spelling");
  }
  if (r.size() >= kNameMax) refuse(args, member, fmt("its C# type name is longer than %zu bytes", kNameMax - 1));
  return r;
}

enum class rule { character, serializer, plain };

rule rule_of(const idl_typespec *t) {
  const idl_typespec *in = innermost(t);
  if ((in->kind & (TYPESPEC_CHAR | TYPESPEC_WCHAR | TYPESPEC_STRING | TYPESPEC_WSTRING)) != 0) return rule::character;
  if ((in->kind & (TYPESPEC_STRUCT | TYPESPEC_UNION | TYPESPEC_ALIAS)) != 0) return rule::serializer;
  return rule::plain;
}

const char *width_flag(const idl_typespec *t) {
  return (innermost(t)->kind & (TYPESPEC_CHAR | TYPESPEC_STRING)) != 0 ? "true" : "false";
}

// One field of a data class: a member, a case, a typedef's value or a
// union's discriminator.
struct field {
  std::string name;
  const idl_typespec *type;
  const pn_linkedlist *dimensions;
  const idl_node *node;  // named in messages
};

field field_of(const idl_node *n) {
  if (n->kind == NODE_MEMBER) return {name_of(n), &n->u.member.type, n->u.member.dimensions, n};
  if (n->kind == NODE_CASE) return {name_of(n), &n->u.case_.type, n->u.case_.dimensions, n};
  return {"value", &n->u.typedef_.type, n->u.typedef_.dimensions, n};
}

size_t dimension_count(const field &f) {
  return f.dimensions != nullptr ? static_cast<size_t>(f.dimensions->size) : 0;
}

// D: ", 3, 4" for dimensions 3 and 4.
std::string dimension_list(const field &f) {
  std::string r;
  // A dimension list carries each size in the element slot itself.
  if (f.dimensions != nullptr)
    for (const pn_linkedlist_node *n = f.dimensions->head; n != nullptr; n = n->next)
      r += fmt(", %ld", static_cast<long>(reinterpret_cast<uintptr_t>(n->element)));
  return r;
}

// The text a renderer builds, with the depth rule: as many tabs as the depth,
// one more inside a namespace.
struct writer {
  std::string text;
  bool in_namespace = false;
  void line(int depth, const std::string &s) {
    text.append(static_cast<size_t>(depth + (in_namespace ? 1 : 0)), '\t');
    text += s;
  }
};

const char *const kBanner = "/*\n * This file is generated by the KorvoIDL v" KORVOIDL_VERSION "\n */\n\n";
const char *const kUsingSystem =
    "using System;\nusing System.Collections.Generic;\nusing System.Linq;\nusing System.Text;\nusing "
    "System.Threading.Tasks;\n";

std::string field_line(const field &f, const argparse *args) {
  std::string type = cs_type(f.type, args, f.node);
  size_t n = dimension_count(f);
  if (n > kDimensionsMax) refuse(args, f.node, fmt("more than %zu array dimensions", kDimensionsMax));
  if (n == 0) return "public " + type + " " + f.name + ";\n";
  return "public " + type + "[" + std::string(n - 1, ',') + "] " + f.name + ";\n";
}

std::string serialize_line(const field &f, const argparse *args) {
  switch (rule_of(f.type)) {
    case rule::character:
      return "stream.Serialize(value." + f.name + ", " + width_flag(f.type) + ");\n";
    case rule::serializer:
      return "stream.Serialize(value." + f.name + ", " + cs_type(innermost(f.type), args, f.node) +
             "Serializable.Instance);\n";
    case rule::plain:
      break;
  }
  return "stream.Serialize(value." + f.name + ");\n";
}

std::string deserialize_line(const field &f, const argparse *args) {
  std::string dims = dimension_list(f);
  switch (rule_of(f.type)) {
    case rule::character:
      return "stream.Deserialize(out value." + f.name + ", " + width_flag(f.type) + dims + ");\n";
    case rule::serializer:
      return "stream.Deserialize(out value." + f.name + ", " + cs_type(innermost(f.type), args, f.node) +
             "Serializable.Instance" + dims + ");\n";
    case rule::plain:
      break;
  }
  return "stream.Deserialize(out value." + f.name + dims + ");\n";
}

// The condition that selects a union case: the discriminator equals one of
// its labels (each label's value cast to the discriminator's C# type).
std::string case_condition(const idl_node *c, const idl_typespec *disc, const std::string &disc_type) {
  std::string r;
  for_each<const idl_constvalue>(c->u.case_.labels, [&](const idl_constvalue *v) {
    if (!r.empty()) r += " || ";
    std::string label;
    if (disc->kind == TYPESPEC_BOOLEAN) {
      label = v->int_value != 0 ? "true" : "false";
    } else if ((disc->kind & (TYPESPEC_OCTET | TYPESPEC_UINT8 | TYPESPEC_USHORT | TYPESPEC_ULONG | TYPESPEC_ULONGLONG |
                              TYPESPEC_CHAR | TYPESPEC_WCHAR)) != 0) {
      label = fmt("(%s)(%llu)", disc_type.c_str(), static_cast<unsigned long long>(v->int_value));
    } else {
      label = fmt("(%s)(%lld)", disc_type.c_str(), static_cast<long long>(v->int_value));
    }
    r += "value._d == " + label;
  });
  return r;
}

// Serialize or Deserialize body of a union: the discriminator, then only
// the case its labels select (the default case when none does).
void union_body(writer &w, const idl_node *node, const argparse *args, bool reading) {
  const idl_typespec *disc = resolved(&node->u.union_.discriminator);
  std::string disc_type = cs_type(disc, args, node);
  field d{"_d", disc, nullptr, node};
  w.line(2, reading ? deserialize_line(d, args) : serialize_line(d, args));
  const idl_node *fallback = nullptr;
  bool first = true;
  for_each<const idl_node>(node->u.union_.cases, [&](const idl_node *c) {
    if (c->u.case_.has_default) {
      fallback = c;
      return;
    }
    if (c->u.case_.labels == nullptr || c->u.case_.labels->size == 0) return;
    w.line(2, (first ? "if (" : "} else if (") + case_condition(c, disc, disc_type) + ") {\n");
    field f = field_of(c);
    w.line(3, reading ? deserialize_line(f, args) : serialize_line(f, args));
    first = false;
  });
  if (fallback != nullptr) {
    field f = field_of(fallback);
    if (first) {
      w.line(2, reading ? deserialize_line(f, args) : serialize_line(f, args));
      return;
    }
    w.line(2, "} else {\n");
    w.line(3, reading ? deserialize_line(f, args) : serialize_line(f, args));
  }
  if (!first) w.line(2, "}\n");
}

// A metastring piece as a C# string literal's contents.
std::string escaped(const char *data, size_t len) {
  std::string r;
  for (size_t i = 0; i < len; ++i) {
    if (data[i] == '"' || data[i] == '\\') r += '\\';
    r += data[i];
  }
  return r;
}

// The class and namespace names within the spelling buffers.
bool names_fit(const std::string &N, const std::string &M, const argparse *args) {
  if (N.size() < kNameMax && M.size() < kNameMax) return true;
  KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "%s: the name of %s is longer than %zu bytes",
                 args != nullptr && args->idl_path != nullptr ? args->idl_path : "<idl>", N.c_str(), kNameMax - 1);
  return false;
}

bool render_type(FILE *out, const idl_node *node, const argparse *args) {
  const std::string N = name_of(node);
  const std::string M = take(node_get_namespace(node, ".", false));
  if (!names_fit(N, M, args)) return false;
  std::vector<field> fields;
  if (node->kind == NODE_STRUCT)
    for_each<const idl_node>(node->u.structure.members, [&](const idl_node *m) { fields.push_back(field_of(m)); });
  else if (node->kind == NODE_UNION)
    for_each<const idl_node>(node->u.union_.cases, [&](const idl_node *c) { fields.push_back(field_of(c)); });
  else
    fields.push_back(field_of(node));

  writer w;
  try {
    w.text = kBanner;
    w.text += kUsingSystem;
    w.text += "using KorvoNetworks.Types;\nusing KorvoNetworks.Cdr;\nusing KorvoNetworks.Dds.Core;\n\n";
    if (!M.empty()) w.text += "namespace " + M + " {\n";
    w.in_namespace = !M.empty();

    w.line(0, "public class " + N + " {\n");
    if (node->kind == NODE_UNION) {
      field d{"_d", resolved(&node->u.union_.discriminator), nullptr, node};
      w.line(1, field_line(d, args));
    }
    for (const field &f : fields) w.line(1, field_line(f, args));
    w.text += "\n";
    w.line(1, "public " + N + "() {\n");
    w.line(1, "}\n");
    w.line(0, "}\n\n");

    w.line(0, "public class " + N + "Serializable : ISerializable<" + N + "> {\n");
    w.line(1, "private " + N + "Serializable() {\n");
    w.line(1, "}\n\n");
    w.line(1, "static " + N + "Serializable() {\n");
    w.line(2, "Instance = new " + N + "Serializable();\n");
    w.line(1, "}\n\n");
    w.line(1, "public static " + N + "Serializable Instance { get; private set; }\n\n");

    w.line(1, "public void Serialize(Stream stream, " + N + " value) {\n");
    if (node->kind == NODE_UNION)
      union_body(w, node, args, false);
    else
      for (const field &f : fields) w.line(2, serialize_line(f, args));
    w.line(1, "}\n\n");

    w.line(1, "public " + N + " Deserialize(Stream stream) {\n");
    w.line(2, N + " value = new " + N + "();\n");
    if (node->kind == NODE_UNION)
      union_body(w, node, args, true);
    else
      for (const field &f : fields) w.line(2, deserialize_line(f, args));
    w.line(2, "return value;\n");
    w.line(1, "}\n");
    w.line(0, "}\n\n");

    pn_linkedlist *pieces = node_dump_meta(node, false);
    if (pieces == nullptr) {
      KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "%s: %s cannot be described",
                     args != nullptr && args->idl_path != nullptr ? args->idl_path : "<idl>", N.c_str());
      return false;
    }
    w.line(0, "public class " + N + "TypeSupport : TypeSupport<" + N + "> {\n");
    w.line(1, "static string[] metastring = new string[] {\n");
    for_each<const idl_string>(pieces, [&](const idl_string *p) {
      w.line(2, "\"" + escaped(p->data != nullptr ? p->data : "", p->len) + "\",\n");
    });
    idl_meta_list_free(pieces);
    w.line(1, "};\n\n");
    w.line(1, "private " + N + "TypeSupport(bool global) : base(metastring) {\n");
    w.line(1, "}\n\n");
    w.line(1, "static " + N + "TypeSupport() {\n");
    w.line(2, "Instance = new " + N + "TypeSupport(true);\n");
    // A union's discriminator named through a typedef or a bitmask is a
    // reference of its description too (an enum's is linked by the binding).
    if (node->kind == NODE_UNION) {
      const idl_typespec *d = &node->u.union_.discriminator;
      if ((d->kind & (TYPESPEC_ALIAS | TYPESPEC_BITMASK)) != 0 && d->value.node != nullptr)
        w.line(2, "Instance.ReferType(" + dotted(d->value.node) + "TypeSupport.Instance);\n");
    }
    for (const field &f : fields) {
      const idl_typespec *in = innermost(f.type);
      if ((in->kind & (TYPESPEC_STRUCT | TYPESPEC_UNION | TYPESPEC_ALIAS | TYPESPEC_BITMASK)) != 0 &&
          in->value.node != nullptr)
        w.line(2, "Instance.ReferType(" + dotted(in->value.node) + "TypeSupport.Instance);\n");
    }
    w.line(2, "Instance.Initialize();\n");
    w.line(1, "}\n\n");
    w.line(1, "public static " + N + "TypeSupport Instance { get; private set; }\n\n");
    w.line(1, "public override ISerializable<" + N + "> GetSerializable() => " + N + "Serializable.Instance;\n");
    w.line(0, "}\n");
    if (!M.empty()) w.text += "}\n";
  } catch (const refused &r) {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "%s", r.message.c_str());
    return false;
  }
  return std::fwrite(w.text.data(), 1, w.text.size(), out) == w.text.size();
}

}  // namespace

bool tmpl_render_cs_struct(FILE *out, idl_node *node, void *context) {
  return render_type(out, node, static_cast<const argparse *>(context));
}

bool tmpl_render_cs_union(FILE *out, idl_node *node, void *context) {
  return render_type(out, node, static_cast<const argparse *>(context));
}

bool tmpl_render_cs_typedef(FILE *out, idl_node *node, void *context) {
  return render_type(out, node, static_cast<const argparse *>(context));
}

bool tmpl_render_cs_enum(FILE *out, idl_node *node, void *context) {
  const std::string N = name_of(node);
  const std::string M = take(node_get_namespace(node, ".", false));
  if (!names_fit(N, M, static_cast<const argparse *>(context))) return false;
  writer w;
  w.text = kBanner;
  w.text += kUsingSystem;
  w.text += "\n";
  if (!M.empty()) w.text += "namespace " + M + " {\n";
  w.in_namespace = !M.empty();
  w.line(0, "public enum " + N + " {\n");
  for_each<const idl_node>(node->u.enum_.enumerators, [&](const idl_node *e) {
    w.line(1, fmt("%s = %ld,\n", name_of(e).c_str(), static_cast<long>(e->u.enumerator.value.int_value)));
  });
  w.line(0, "}\n");
  if (!M.empty()) w.text += "};\n";
  return std::fwrite(w.text.data(), 1, w.text.size(), out) == w.text.size();
}
