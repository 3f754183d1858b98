// Build-time generator of the built-in type supports: reads the declarations
// of the library's own IDL types and writes one type-support unit per type.
//
// Usage: korvo_builtin_gen DEFS OUT_H OUT_CPP_PREFIX CHUNKS
//   DEFS            the declaration file (notation at the top of that file)
//   OUT_H           header declaring every unit's functions (and, for types
//                   whose layout is generated, their C structures)
//   OUT_CPP_PREFIX  the units go to OUT_CPP_PREFIX0.cpp ... and an index of
//                   all units to OUT_CPP_PREFIXindex.cpp
//   CHUNKS          how many unit files to spread the types over
// or:    korvo_builtin_gen --endpoints DEFS OUT_H OUT_CPP
//   writes the typed DataWriter and DataReader forwarders of every structure
//   and union: they call the DCPS entities, so the component that holds those
//   compiles them, not the one that holds the type supports.
//
// Per type T (flat name: the scoped name with "::" replaced by "_") a unit
// holds `metadata_str_arr` (the metastring, one record per piece in pre-order;
// a member of a named type is one reference record), its slot and the list of
// the types its pieces name, and defines T + "TypeSupport_get_instance" over
// dds_TypeSupport_get_singleton. Structures and unions also get the seven
// type-support forwarders; the typed DataWriter and DataReader forwarders
// come from the --endpoints form.
//
// Checks (each fails the build): unknown or duplicate type names, a malformed
// declaration line, a union member without labels, a struct member with them,
// layouts asked for a type that reaches a union, a type that contains itself by value.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(int line, const std::string &what) {
  std::cerr << "korvo_builtin_gen: line " << line << ": " << what << "\n";
  std::exit(1);
}

enum class Style { XTypes, Plain, Final };
enum class Kind { Struct, Union, Typedef, Enum };

// A type expression as written in a member or typedef.
struct TypeExpr {
  enum Form { Primitive, String, WString, Sequence, Array, Named } form = Primitive;
  char code = 0;     // Primitive
  long bound = 0;    // String/Sequence maximum (0: unbounded), Array dimension
  std::string name;  // Named: as written; resolved later
  std::unique_ptr<TypeExpr> element;
};

struct Member {
  std::string name;
  TypeExpr type;
  bool optional = false, external = false, key = false;
  std::string id;                   // "0x1001" or empty
  std::vector<std::string> labels;  // unions: decimal values or "default"
  int line = 0;
};

struct Type {
  Kind kind = Kind::Struct;
  std::string scoped, module, ext;  // ext: FINAL, APPENDABLE, MUTABLE or empty
  Style style = Style::Plain;
  bool layout = false;
  std::vector<Member> members;  // struct/union members; enum: name + labels[0] = value
  TypeExpr alias;               // typedef
  int line = 0;
};

const std::map<std::string, char> kPrimitives = {
    {"octet", 'B'},  {"boolean", 'z'}, {"char", 'c'},    {"wchar", 'w'},  {"int8", 'b'},
    {"int16", 's'},  {"uint16", 'S'},  {"int32", 'i'},   {"uint32", 'I'}, {"int64", 'l'},
    {"uint64", 'L'}, {"float32", 'f'}, {"float64", 'd'},
};

std::string flat(const std::string &scoped) {
  std::string out;
  for (size_t i = 0; i < scoped.size(); ++i) {
    if (scoped.compare(i, 2, "::") == 0) {
      out += '_';
      ++i;
    } else {
      out += scoped[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

long number(const std::string &s, int line) {
  char *end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) fail(line, "bad number '" + s + "'");
  return v;
}

// TYPE := prim | string | string<N> | wstring | sequence<TYPE[,N]> | TYPE[N] | name
TypeExpr parse_type(const std::string &text, int line) {
  TypeExpr t;
  if (!text.empty() && text.back() == ']') {
    const size_t open = text.rfind('[');
    if (open == std::string::npos) fail(line, "bad array '" + text + "'");
    t.form = TypeExpr::Array;
    t.bound = number(text.substr(open + 1, text.size() - open - 2), line);
    t.element = std::make_unique<TypeExpr>(parse_type(text.substr(0, open), line));
    return t;
  }
  if (auto p = kPrimitives.find(text); p != kPrimitives.end()) {
    t.code = p->second;
    return t;
  }
  if (text == "string" || text == "wstring") {
    t.form = text == "string" ? TypeExpr::String : TypeExpr::WString;
    return t;
  }
  if (text.rfind("string<", 0) == 0 && text.back() == '>') {
    t.form = TypeExpr::String;
    t.bound = number(text.substr(7, text.size() - 8), line);
    return t;
  }
  if (text.rfind("sequence<", 0) == 0 && text.back() == '>') {
    std::string inner = text.substr(9, text.size() - 10);
    t.form = TypeExpr::Sequence;
    // The bound follows the last comma outside any nested <>.
    int depth = 0;
    size_t comma = std::string::npos;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '<') ++depth;
      if (inner[i] == '>') --depth;
      if (inner[i] == ',' && depth == 0) comma = i;
    }
    if (comma != std::string::npos) {
      t.bound = number(inner.substr(comma + 1), line);
      inner = inner.substr(0, comma);
    }
    t.element = std::make_unique<TypeExpr>(parse_type(inner, line));
    return t;
  }
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) fail(line, "bad type '" + text + "'");
  t.form = TypeExpr::Named;
  t.name = text;
  return t;
}

struct Model {
  std::vector<std::unique_ptr<Type>> types;
  std::map<std::string, Type *> by_name;

  Type *resolve(const std::string &name, const std::string &module, int line) const {
    if (name.rfind("::", 0) == 0) return find_or_fail(name.substr(2), line);
    // Innermost module first, then each enclosing one, then the global scope.
    std::string scope = module;
    for (;;) {
      const std::string candidate = scope.empty() ? name : scope + "::" + name;
      if (auto it = by_name.find(candidate); it != by_name.end()) return it->second;
      if (scope.empty()) break;
      const size_t cut = scope.rfind("::");
      scope = cut == std::string::npos ? "" : scope.substr(0, cut);
    }
    fail(line, "unknown type '" + name + "'");
  }
  Type *find_or_fail(const std::string &scoped, int line) const {
    auto it = by_name.find(scoped);
    if (it == by_name.end()) fail(line, "unknown type '" + scoped + "'");
    return it->second;
  }
};

Model read_model(const char *path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "korvo_builtin_gen: cannot read " << path << "\n";
    std::exit(1);
  }
  Model m;
  Style style = Style::Plain;
  bool layout = false;
  std::string module;
  Type *open = nullptr;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (const size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
    const std::vector<std::string> w = split(text);
    if (w.empty()) continue;
    const bool indented = text[0] == ' ';
    if (indented) {
      if (open == nullptr || open->kind == Kind::Typedef) fail(line, "member outside a declaration");
      Member member;
      member.line = line;
      if (open->kind == Kind::Enum) {
        if (w.size() != 2) fail(line, "enumerator needs a name and a value");
        member.name = w[0];
        member.labels.push_back(std::to_string(number(w[1], line)));
        open->members.push_back(std::move(member));
        continue;
      }
      if (w.size() < 2) fail(line, "member needs a type and a name");
      member.type = parse_type(w[0], line);
      member.name = w[1];
      size_t i = 2;
      for (; i < w.size() && w[i] != ":"; ++i) {
        if (w[i] == "optional") {
          member.optional = true;
        } else if (w[i] == "external") {
          member.external = true;
        } else if (w[i] == "key") {
          member.key = true;
        } else if (w[i].rfind("id=0x", 0) == 0) {
          member.id = w[i].substr(3);
        } else {
          fail(line, "unknown member attribute '" + w[i] + "'");
        }
      }
      if (i < w.size()) {
        for (++i; i < w.size(); ++i)
          member.labels.push_back(w[i] == "default" ? w[i] : std::to_string(number(w[i], line)));
        if (member.labels.empty()) fail(line, "':' without labels");
      }
      if ((open->kind == Kind::Union) != !member.labels.empty())
        fail(line, open->kind == Kind::Union ? "union member without labels" : "labels on a struct member");
      open->members.push_back(std::move(member));
      continue;
    }
    open = nullptr;
    if (w[0] == "%style" && w.size() == 2) {
      style = w[1] == "xtypes" ? Style::XTypes : w[1] == "final" ? Style::Final : Style::Plain;
      if (w[1] != "xtypes" && w[1] != "final" && w[1] != "plain") fail(line, "unknown style");
      continue;
    }
    if (w[0] == "%layout" && w.size() == 2) {
      layout = w[1] == "on";
      continue;
    }
    if (w[0] == "%module" && w.size() == 2) {
      module = w[1];
      continue;
    }
    auto type = std::make_unique<Type>();
    type->line = line;
    type->style = style;
    type->layout = layout;
    type->module = module;
    if (w[0] == "struct" && (w.size() == 2 || w.size() == 3)) {
      type->kind = Kind::Struct;
    } else if (w[0] == "union" && w.size() == 3) {
      type->kind = Kind::Union;
    } else if (w[0] == "typedef" && w.size() == 3) {
      type->kind = Kind::Typedef;
      type->alias = parse_type(w[2], line);
    } else if (w[0] == "enum" && w.size() == 2) {
      type->kind = Kind::Enum;
    } else {
      fail(line, "unknown declaration");
    }
    if (type->kind == Kind::Struct || type->kind == Kind::Union) {
      if (w.size() == 3) {
        type->ext = w[2];
        if (type->ext != "FINAL" && type->ext != "APPENDABLE" && type->ext != "MUTABLE")
          fail(line, "unknown extensibility " + type->ext);
      }
      if (style == Style::XTypes && type->ext.empty()) fail(line, "an XTypes type needs its extensibility");
    }
    type->scoped = w[1].find("::") != std::string::npos ? w[1] : (module.empty() ? w[1] : module + "::" + w[1]);
    if (m.by_name.count(type->scoped)) fail(line, "duplicate type " + type->scoped);
    m.by_name[type->scoped] = type.get();
    open = type.get();
    m.types.push_back(std::move(type));
  }
  return m;
}

// ---- Metastring pieces --------------------------------------------------------

char reference_code(const Type *t) {
  switch (t->kind) {
    case Kind::Struct:
      return '{';
    case Kind::Union:
      return 'u';
    case Kind::Typedef:
      return 'a';
    case Kind::Enum:
      return 'e';
  }
  return '?';
}

// One record for the type expression plus the records of its elements.
// `attributes` are the member's own (optional/external/key/id), `tail` its
// name and labels; both empty for an element or aliased type.
void type_records(const Model &m, const Type &owner, const TypeExpr &t, const std::vector<std::string> &attributes,
                  const std::vector<std::string> &tail, int line, std::vector<std::string> &out) {
  std::vector<std::string> attrs;
  char code = 0;
  switch (t.form) {
    case TypeExpr::Primitive:
      code = t.code;
      break;
    case TypeExpr::String:
    case TypeExpr::WString:
      code = t.form == TypeExpr::String ? '\'' : 'W';
      if (t.bound != 0) attrs.push_back("maximum=" + std::to_string(t.bound));
      break;
    case TypeExpr::Sequence:
      code = '<';
      if (t.bound != 0) attrs.push_back("maximum=" + std::to_string(t.bound));
      break;
    case TypeExpr::Array:
      code = '[';
      attrs.push_back("dimension=" + std::to_string(t.bound));
      break;
    case TypeExpr::Named: {
      const Type *target = m.resolve(t.name, owner.module, line);
      code = reference_code(target);
      attrs.insert(attrs.begin(), "type=" + target->scoped);
      break;
    }
  }
  attrs.insert(attrs.end(), attributes.begin(), attributes.end());
  attrs.insert(attrs.end(), tail.begin(), tail.end());
  std::string record(1, code);
  record += '(';
  for (size_t i = 0; i < attrs.size(); ++i) record += (i ? "," : "") + attrs[i];
  record += ')';
  out.push_back(record);
  if (t.element) type_records(m, owner, *t.element, {}, {}, line, out);
}

std::vector<std::string> pieces_of(const Model &m, const Type &t) {
  std::vector<std::string> out;
  std::string root = "!a";
  const std::string head = "(type=" + t.scoped + ",member=";
  switch (t.kind) {
    case Kind::Struct:
    case Kind::Union:
      root += t.kind == Kind::Struct ? "{" : "u";
      root += head + std::to_string(t.members.size());
      if (t.kind == Kind::Union) root += ",discriminator_type=B";
      if (t.style == Style::XTypes) root += ",extensibility=" + t.ext + ",nested";
      if (t.style == Style::Final) root += ",final";
      root += ")";
      break;
    case Kind::Typedef:
      root += "a" + head + "1)";
      break;
    case Kind::Enum:
      root += "e" + head + std::to_string(t.members.size()) + ",bit_bound=0)";
      break;
  }
  out.push_back(root);
  if (t.kind == Kind::Typedef) type_records(m, t, t.alias, {}, {}, t.line, out);
  for (const Member &member : t.members) {
    if (t.kind == Kind::Enum) {
      out.push_back("z(name=" + member.name + ",value=" + member.labels[0] + ")");
      continue;
    }
    std::vector<std::string> attributes, tail;
    if (member.optional) attributes.push_back("optional");
    if (member.external) attributes.push_back("external");
    if (member.key) attributes.push_back("key");
    if (!member.id.empty()) attributes.push_back("id=" + member.id);
    tail.push_back("name=" + member.name);
    for (const std::string &label : member.labels) tail.push_back("discriminator_value=" + label);
    type_records(m, t, member.type, attributes, tail, member.line, out);
  }
  return out;
}

// Distinct type= names after the first record, in order of first appearance.
std::vector<std::string> dependencies(const std::vector<std::string> &pieces) {
  std::vector<std::string> out;
  for (size_t i = 1; i < pieces.size(); ++i) {
    const size_t at = pieces[i].find("(type=");
    if (at == std::string::npos) continue;
    const size_t begin = at + 6;
    const size_t end = pieces[i].find_first_of(",)", begin);
    const std::string name = pieces[i].substr(begin, end - begin);
    bool seen = false;
    for (const std::string &d : out) seen = seen || d == name;
    if (!seen) out.push_back(name);
  }
  return out;
}

// ---- C declarations -------------------------------------------------------------

std::string c_type(const Model &m, const Type &owner, const TypeExpr &t, int line) {
  switch (t.form) {
    case TypeExpr::Primitive:
      switch (t.code) {
        case 'B':
        case 'z':
          return "uint8_t";
        case 'b':
          return "int8_t";
        case 'c':
          return "char";
        case 'w':
        case 'S':
          return "uint16_t";
        case 's':
          return "int16_t";
        case 'i':
          return "int32_t";
        case 'I':
          return "uint32_t";
        case 'l':
          return "int64_t";
        case 'L':
          return "uint64_t";
        case 'f':
          return "float";
        case 'd':
          return "double";
      }
      break;
    case TypeExpr::String:
      return "char *";
    case TypeExpr::WString:
      return "uint16_t *";
    case TypeExpr::Sequence:
      return "cdr_sequence *";
    case TypeExpr::Array:
      break;
    case TypeExpr::Named:
      return flat(m.resolve(t.name, owner.module, line)->scoped);
  }
  fail(line, "no C type");
}

// Declaration text of one name of a type: arrays put their dimensions after
// the name; optional and external members are held through a pointer.
std::string c_decl(const Model &m, const Type &owner, const TypeExpr &type, const std::string &name, bool pointer,
                   int line) {
  const TypeExpr *t = &type;
  std::string dims;
  while (t->form == TypeExpr::Array) {
    // Appended piece by piece: g++ 12 at -O3 reports a false overlap for
    // "literal" + std::string.
    dims += '[';
    dims += std::to_string(t->bound);
    dims += ']';
    t = t->element.get();
  }
  std::string text = c_type(m, owner, *t, line);
  if (pointer) text += " *";
  return text + (text.back() == '*' ? "" : " ") + name + dims + ";\n";
}

void write_layouts(const Model &m, std::ostream &h) {
  std::set<const Type *> done, active;
  std::function<void(const Type *)> emit = [&](const Type *t) {
    if (done.count(t)) return;
    if (active.count(t)) fail(t->line, t->scoped + " contains itself by value");
    active.insert(t);
    const std::string name = flat(t->scoped);
    // Types held by value first.
    auto by_value = [&](const TypeExpr &e, bool pointer, int line) {
      const TypeExpr *x = &e;
      while (x->form == TypeExpr::Array) x = x->element.get();
      if (x->form == TypeExpr::Named && !pointer) {
        const Type *target = m.resolve(x->name, t->module, line);
        if (!target->layout) fail(line, t->scoped + " has a layout but " + target->scoped + " has none");
        emit(target);
      }
    };
    if (t->kind == Kind::Typedef) by_value(t->alias, false, t->line);
    if (t->kind == Kind::Struct)
      for (const Member &mm : t->members) by_value(mm.type, mm.optional || mm.external, mm.line);
    switch (t->kind) {
      case Kind::Union:
        fail(t->line, "no layout is generated for unions");
      case Kind::Enum:
        h << "typedef uint32_t " << name << ";\nenum {";
        for (size_t i = 0; i < t->members.size(); ++i)
          h << (i ? ", " : " ") << flat(t->module) << "_" << t->members[i].name << " = " << t->members[i].labels[0];
        h << " };\n";
        break;
      case Kind::Typedef:
        h << "typedef " << c_decl(m, *t, t->alias, name, false, t->line);
        break;
      case Kind::Struct:
        h << "typedef struct " << name << " {\n";
        for (const Member &mm : t->members)
          h << "  " << c_decl(m, *t, mm.type, mm.name, mm.optional || mm.external, mm.line);
        if (t->members.empty()) h << "  uint8_t unused;\n";
        h << "} " << name << ";\n";
        break;
    }
    active.erase(t);
    done.insert(t);
  };
  for (const auto &t : m.types)
    if (t->layout) emit(t.get());
}

// ---- Units ------------------------------------------------------------------------

std::string c_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool full_unit(const Type &t) {
  return t.kind == Kind::Struct || t.kind == Kind::Union;
}

// Prototypes: (result, name suffix, parameters, forwarded call) of the
// type-support functions; T stands for the flat name.
struct Forward {
  const char *result, *suffix, *params, *body;
};
const Forward kTypeSupportForwards[] = {
    {"dds_ReturnCode_t", "TypeSupport_register_type",
     "const struct dds_DomainParticipant *domain, const char *type_name",
     "return dds_TypeSupport_register_type(ts, const_cast<struct dds_DomainParticipant *>(domain), type_name);"},
    {"const char *", "TypeSupport_get_type_name", "void", "return dds_TypeSupport_get_type_name(ts);"},
    {"T *", "TypeSupport_alloc", "void", "return static_cast<T *>(dds_TypeSupport_alloc(ts));"},
    {"void", "TypeSupport_free", "T *data", "dds_TypeSupport_free(ts, data);"},
    {"void *", "TypeSupport_serialize", "T *data, size_t *output_size",
     "return korvo::builtin_detail::serialize(ts, data, output_size);"},
    {"void *", "TypeSupport_serialize_w_repr_id", "T *data, size_t *output_size, dds_DataRepresentationId_t repr_id",
     "return korvo::builtin_detail::serialize_w_repr_id(ts, data, output_size, repr_id);"},
    {"T *", "TypeSupport_deserialize", "void *input, size_t input_size",
     "return static_cast<T *>(korvo::builtin_detail::deserialize(ts, input, input_size));"},
};

// The typed endpoint layer: pure transfers to the exported functions.
const Forward kEndpointForwards[] = {
    {"dds_InstanceHandle_t", "DataWriter_register_instance", "dds_DataWriter *self, const T *instance_data",
     "return dds_DataWriter_register_instance(self, instance_data);"},
    {"dds_InstanceHandle_t", "DataWriter_register_instance_w_timestamp",
     "dds_DataWriter *self, const T *instance_data, const dds_Time_t *source_timestamp",
     "return dds_DataWriter_register_instance_w_timestamp(self, instance_data, source_timestamp);"},
    {"dds_ReturnCode_t", "DataWriter_unregister_instance",
     "dds_DataWriter *self, const T *instance_data, dds_InstanceHandle_t handle",
     "return dds_DataWriter_unregister_instance(self, instance_data, handle);"},
    {"dds_ReturnCode_t", "DataWriter_unregister_instance_w_timestamp",
     "dds_DataWriter *self, const T *instance_data, dds_InstanceHandle_t handle, const dds_Time_t *source_timestamp",
     "return dds_DataWriter_unregister_instance_w_timestamp(self, instance_data, handle, source_timestamp);"},
    {"dds_ReturnCode_t", "DataWriter_write",
     "dds_DataWriter *self, const T *instance_data, dds_InstanceHandle_t handle",
     "return dds_DataWriter_write(self, instance_data, handle);"},
    {"dds_ReturnCode_t", "DataWriter_write_w_timestamp",
     "dds_DataWriter *self, const T *instance_data, dds_InstanceHandle_t handle, const dds_Time_t *source_timestamp",
     "return dds_DataWriter_write_w_timestamp(self, instance_data, handle, source_timestamp);"},
    {"dds_ReturnCode_t", "DataWriter_dispose",
     "dds_DataWriter *self, const T *instance_data, dds_InstanceHandle_t handle",
     "return dds_DataWriter_dispose(self, instance_data, handle);"},
    {"dds_ReturnCode_t", "DataWriter_dispose_w_timestamp",
     "dds_DataWriter *self, const T *instance_data, dds_InstanceHandle_t handle, const dds_Time_t *source_timestamp",
     "return dds_DataWriter_dispose_w_timestamp(self, instance_data, handle, source_timestamp);"},
    {"dds_ReturnCode_t", "DataWriter_get_key_value",
     "dds_DataWriter *self, void *key_holder, dds_InstanceHandle_t handle",
     "return dds_DataWriter_get_key_value(self, key_holder, handle);"},
    {"dds_InstanceHandle_t", "DataWriter_lookup_instance", "dds_DataWriter *self, const T *instance_data",
     "return dds_DataWriter_lookup_instance(self, instance_data);"},
    {"dds_ReturnCode_t", "DataReader_read",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_SampleStateMask sample_states, dds_ViewStateMask view_states, dds_InstanceStateMask instance_states",
     "return dds_DataReader_read(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, max_samples, "
     "sample_states, view_states, instance_states);"},
    {"dds_ReturnCode_t", "DataReader_take",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_SampleStateMask sample_states, dds_ViewStateMask view_states, dds_InstanceStateMask instance_states",
     "return dds_DataReader_take(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, max_samples, "
     "sample_states, view_states, instance_states);"},
    {"dds_ReturnCode_t", "DataReader_read_w_condition",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "const dds_ReadCondition *a_condition",
     "return dds_DataReader_read_w_condition(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, "
     "max_samples, a_condition);"},
    {"dds_ReturnCode_t", "DataReader_take_w_condition",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "const dds_ReadCondition *a_condition",
     "return dds_DataReader_take_w_condition(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, "
     "max_samples, a_condition);"},
    {"dds_ReturnCode_t", "DataReader_read_next_sample",
     "dds_DataReader *self, T *data_value, dds_SampleInfo *sample_info",
     "return dds_DataReader_read_next_sample(self, data_value, sample_info);"},
    {"dds_ReturnCode_t", "DataReader_take_next_sample",
     "dds_DataReader *self, T *data_value, dds_SampleInfo *sample_info",
     "return dds_DataReader_take_next_sample(self, data_value, sample_info);"},
    {"dds_ReturnCode_t", "DataReader_read_instance",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_InstanceHandle_t a_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states, "
     "dds_InstanceStateMask instance_states",
     "return dds_DataReader_read_instance(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, "
     "max_samples, a_handle, sample_states, view_states, instance_states);"},
    {"dds_ReturnCode_t", "DataReader_take_instance",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_InstanceHandle_t a_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states, "
     "dds_InstanceStateMask instance_states",
     "return dds_DataReader_take_instance(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, "
     "max_samples, a_handle, sample_states, view_states, instance_states);"},
    {"dds_ReturnCode_t", "DataReader_read_next_instance",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_InstanceHandle_t previous_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states, "
     "dds_InstanceStateMask instance_states",
     "return dds_DataReader_read_next_instance(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, "
     "max_samples, previous_handle, sample_states, view_states, instance_states);"},
    {"dds_ReturnCode_t", "DataReader_take_next_instance",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_InstanceHandle_t previous_handle, dds_SampleStateMask sample_states, dds_ViewStateMask view_states, "
     "dds_InstanceStateMask instance_states",
     "return dds_DataReader_take_next_instance(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos, "
     "max_samples, previous_handle, sample_states, view_states, instance_states);"},
    {"dds_ReturnCode_t", "DataReader_read_next_instance_w_condition",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_InstanceHandle_t previous_handle, const dds_ReadCondition *a_condition",
     "return dds_DataReader_read_next_instance_w_condition(self, reinterpret_cast<dds_DataSeq *>(data_values), "
     "sample_infos, max_samples, previous_handle, a_condition);"},
    {"dds_ReturnCode_t", "DataReader_take_next_instance_w_condition",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos, int32_t max_samples, "
     "dds_InstanceHandle_t previous_handle, const dds_ReadCondition *a_condition",
     "return dds_DataReader_take_next_instance_w_condition(self, reinterpret_cast<dds_DataSeq *>(data_values), "
     "sample_infos, max_samples, previous_handle, a_condition);"},
    {"dds_ReturnCode_t", "DataReader_return_loan",
     "dds_DataReader *self, TSeq *data_values, dds_SampleInfoSeq *sample_infos",
     "return dds_DataReader_return_loan(self, reinterpret_cast<dds_DataSeq *>(data_values), sample_infos);"},
    {"dds_ReturnCode_t", "DataReader_get_key_value",
     "dds_DataReader *self, void *key_holder, dds_InstanceHandle_t handle",
     "return dds_DataReader_get_key_value(self, key_holder, handle);"},
    {"dds_InstanceHandle_t", "DataReader_lookup_instance", "dds_DataReader *self, const T *instance_data",
     "return dds_DataReader_lookup_instance(self, instance_data);"},
};

// Replaces the placeholders "TSeq" and "T" (as whole words) with the flat names.
std::string with_type(const std::string &text, const std::string &name) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
    auto ends_word = [&](size_t j) {
      return j >= text.size() || !(std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_');
    };
    if (word_start && text.compare(i, 4, "TSeq") == 0 && ends_word(i + 4)) {
      out += name + "Seq";
      i += 4;
    } else if (word_start && text[i] == 'T' && ends_word(i + 1)) {
      out += name;
      i += 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void declare(std::ostream &h, const Forward &f, const std::string &name) {
  h << with_type(f.result, name) << (std::string(f.result).back() == '*' ? "" : " ") << name << f.suffix << "("
    << with_type(f.params, name) << ");\n";
}

void define(std::ostream &c, const Forward &f, const std::string &name, bool needs_ts) {
  c << with_type(f.result, name) << (std::string(f.result).back() == '*' ? "" : " ") << name << f.suffix << "("
    << with_type(f.params, name) << ") {\n";
  if (needs_ts) c << "  dds_TypeSupport *ts = " << name << "TypeSupport_get_instance();\n";
  c << "  " << with_type(f.body, name) << "\n}\n";
}

void write_header(const Model &m, std::ostream &h) {
  h << "// Generated by korvo_builtin_gen from builtin_types.def: do not edit.\n"
       "// The built-in type supports: C structures of the types with a generated layout and every unit's functions.\n"
       "#pragma once\n\n#include <stddef.h>\n#include <stdint.h>\n\n#include <korvodds/cdr_sequence.h>\n"
       "#include <korvodds/dds_basic.h>\n#include <korvodds/typesupport.h>\n\n"
       "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
  h << "// ---- Sample structures --------------------------------------------------\n\n";
  for (const auto &t : m.types)
    if (full_unit(*t) && !t->layout) h << "typedef struct " << flat(t->scoped) << " " << flat(t->scoped) << ";\n";
  h << "\n";
  write_layouts(m, h);
  h << "\n";
  for (const auto &t : m.types)
    if (full_unit(*t)) h << "typedef cdr_sequence " << flat(t->scoped) << "Seq;\n";
  h << "\n// ---- Units ----------------------------------------------------------------\n\n";
  for (const auto &t : m.types) {
    const std::string name = flat(t->scoped);
    h << "dds_TypeSupport *" << name << "TypeSupport_get_instance(void);\n";
    if (!full_unit(*t)) continue;
    for (const Forward &f : kTypeSupportForwards) declare(h, f, name);
  }
  h << "\n#ifdef __cplusplus\n}\n#endif\n";
}

void write_unit(const Model &m, const Type &t, std::ostream &c) {
  const std::string name = flat(t.scoped);
  const std::vector<std::string> pieces = pieces_of(m, t);
  const std::vector<std::string> deps = dependencies(pieces);
  c << "\n// ---- " << t.scoped << "\n\nnamespace {\nnamespace " << name << "_unit {\n";
  c << "constexpr uint32_t METADATA_STR_ARR_LEN = " << pieces.size() << ";\n";
  c << "const char *const metadata_str_arr[METADATA_STR_ARR_LEN] = {\n";
  for (const std::string &p : pieces) c << "    " << c_string(p) << ",\n";
  c << "};\n";
  if (!deps.empty()) {
    c << "dds_TypeSupport *(*const references[])(void) = {\n";
    for (const std::string &d : deps) c << "    " << flat(d) << "TypeSupport_get_instance,\n";
    c << "};\n";
  }
  c << "dds_TypeSupport_singleton ts;\n}  // namespace " << name << "_unit\n}  // namespace\n\n";
  c << "dds_TypeSupport *" << name << "TypeSupport_get_instance(void) {\n  using namespace " << name << "_unit;\n"
    << "  return dds_TypeSupport_get_singleton(&ts, metadata_str_arr, METADATA_STR_ARR_LEN, "
    << (deps.empty() ? "nullptr" : "references") << ", " << deps.size() << ");\n}\n";
  if (!full_unit(t)) return;
  for (const Forward &f : kTypeSupportForwards) define(c, f, name, true);
}

// The typed endpoint layer of every structure and union, over the sample
// structures and sequence types of OUT_H of the first form.
void write_endpoints(const Model &m, std::ostream &h, std::ostream &c, const std::string &header_name) {
  h << "// Generated by korvo_builtin_gen from builtin_types.def: do not edit.\n"
       "// The typed DataWriter and DataReader functions of the built-in types.\n"
       "#pragma once\n\n#include <korvodds/dcps.h>\n\n#include \"builtin_types.h\"\n\n"
       "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
  c << "// Generated by korvo_builtin_gen from builtin_types.def: do not edit.\n"
       "// The typed DataWriter and DataReader functions of the built-in types.\n\n#include \""
    << header_name << "\"\n\n// clang-format off\n// Every function here was declared extern \"C\" by the header.\n";
  for (const auto &t : m.types) {
    if (!full_unit(*t)) continue;
    const std::string name = flat(t->scoped);
    for (const Forward &f : kEndpointForwards) declare(h, f, name);
    c << "\n// ---- " << t->scoped << "\n\n";
    for (const Forward &f : kEndpointForwards) define(c, f, name, false);
  }
  h << "\n#ifdef __cplusplus\n}\n#endif\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::string(argv[1]) == "--endpoints") {
    Model m = read_model(argv[2]);
    for (const auto &t : m.types) (void)pieces_of(m, *t);
    const std::string out_h = argv[3];
    const size_t slash = out_h.find_last_of('/');
    std::ostringstream h, c;
    write_endpoints(m, h, c, slash == std::string::npos ? out_h : out_h.substr(slash + 1));
    std::ofstream(argv[3]) << h.str();
    std::ofstream(argv[4]) << c.str();
    return 0;
  }
  if (argc != 5) {
    std::cerr << "usage: korvo_builtin_gen DEFS OUT_H OUT_CPP_PREFIX CHUNKS\n"
                 "       korvo_builtin_gen --endpoints DEFS OUT_H OUT_CPP\n";
    return 2;
  }
  Model m = read_model(argv[1]);
  const long chunks = number(argv[4], 0);
  if (chunks < 1) fail(0, "CHUNKS must be at least 1");
  // Resolve every reference once up front, so that errors name their line.
  for (const auto &t : m.types) (void)pieces_of(m, *t);

  std::ostringstream h;
  write_header(m, h);
  std::ofstream(argv[2]) << h.str();

  const std::string prefix = argv[3];
  const char *preamble =
      "// Generated by korvo_builtin_gen from builtin_types.def: do not edit.\n"
      "// Type-support units of the built-in types.\n\n#include \"builtin_types.h\"\n#include "
      "\"builtin_types_internal.h\"\n\n// clang-format off\n// Every function here was declared extern \"C\" by the "
      "header.\n";
  const size_t per_chunk = (m.types.size() + chunks - 1) / chunks;
  for (long k = 0; k < chunks; ++k) {
    std::ostringstream c;
    c << preamble;
    const size_t first = k * per_chunk, last = std::min(m.types.size(), first + per_chunk);
    for (size_t i = first; i < last; ++i) write_unit(m, *m.types[i], c);
    c << "\nnamespace korvo::builtin_detail {\nextern const Unit units_" << k << "[] = {\n";
    for (size_t i = first; i < last; ++i) {
      const std::string name = flat(m.types[i]->scoped);
      c << "    {" << c_string(name) << ", &" << name << "_unit::ts, " << name << "TypeSupport_get_instance, " << name
        << "_unit::metadata_str_arr, " << name << "_unit::METADATA_STR_ARR_LEN},\n";
    }
    if (first >= last) c << "    {nullptr, nullptr, nullptr, nullptr, 0},\n";
    c << "};\nextern const size_t units_" << k << "_count = " << (last - first)
      << ";\n}  // namespace korvo::builtin_detail\n";
    std::ofstream(prefix + std::to_string(k) + ".cpp") << c.str();
  }
  std::ostringstream index;
  index << "// Generated by korvo_builtin_gen from builtin_types.def: do not edit.\n"
           "// The table of every built-in type-support unit.\n\n#include \"builtin_types_internal.h\"\n\n"
           "// clang-format off\nnamespace korvo::builtin_detail {\n";
  for (long k = 0; k < chunks; ++k)
    index << "extern const Unit units_" << k << "[];\nextern const size_t units_" << k << "_count;\n";
  index << "const UnitTable unit_tables[] = {\n";
  for (long k = 0; k < chunks; ++k) index << "    {units_" << k << ", &units_" << k << "_count},\n";
  index << "};\nconst size_t unit_table_count = " << chunks << ";\n}  // namespace korvo::builtin_detail\n";
  std::ofstream(prefix + "index.cpp") << index.str();
  return 0;
}
