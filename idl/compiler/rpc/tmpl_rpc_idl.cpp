// The request/reply IDL: the input's definitions written back as IDL, in
// declaration order and with everything a later compiler needs (bases,
// bounds, enums, unions, typedefs, bitmasks, constants), followed inside each
// interface's module by the types of its requests and replies. Writing the
// input back in its own order keeps every definition ahead of its uses, so
// the text parses on its own without guessing forward declarations.
#include "tmpl_rpc.h"

#include <inttypes.h>

#include <cstring>
#include <map>
#include <new>
#include <string>

#include <korvodds/md5.h>

#include "idl_gen_helpers.h"
#include "idlstring.h"
#include "memory.h"
#include "tmpl_rpc_text.h"

namespace {

using korvo::rpc_gen::Direction;
using korvo::rpc_gen::direction_of;
using korvo::rpc_gen::for_each;
using korvo::rpc_gen::str;

// Collects the first fault and where it is; later faults are not reported.
struct Faults {
  // Empty means no fault so far. Faults::add and Writer::shapes test this before writing, and
  // rpc_idl_text reads it once the whole tree has been walked.
  std::string message;
  void add(const idl_node *where, const std::string &what) { korvo::rpc_gen::fault(&message, where, what); }
};

// Copies the text out before the buffer is destroyed. An empty result is passed on as it is, and
// idl_type turns it into a fault.
std::string primitive(const idl_typespec *t) {
  idl_string *s = idl_string_create(32);
  if (s == nullptr) throw std::bad_alloc();
  typespec_to_idl_type(t, s);
  std::string r = str(*s);
  idl_string_destroy(s);
  return r;
}

// The IDL spelling of a type reference as declared: bounds kept, named types
// by their scoped name without the leading "::" (another vendor's compiler
// refuses that leading separator). Empty when the type
// cannot travel; `owner` and `what` then name it in the fault.
std::string idl_type(const idl_typespec *t, const idl_node *owner, const std::string &what, Faults &faults) {
  // Cases that return have settled the spelling or the fault; those that break go on to
  // primitive() below.
  switch (t->kind) {
    case TYPESPEC_LONGDOUBLE:
      faults.add(owner, "long double in " + what + " has no request/reply type");
      return {};
    case TYPESPEC_BITSET:
      faults.add(owner, "bitset in " + what + " has no request/reply type");
      return {};
    case TYPESPEC_STRING:
    case TYPESPEC_WSTRING: {
      std::string r = t->kind == TYPESPEC_STRING ? "string" : "wstring";
      // A negative bound means unbounded and writes no brackets; a bound of 16 gives string<16>.
      if (t->value.bound >= 0) r += "<" + std::to_string(t->value.bound) + ">";
      return r;
    }
    case TYPESPEC_SEQUENCE: {
      // Recurses, so a bound is kept at each level: an unbounded sequence of sequences of at most
      // 4 string<8> becomes sequence<sequence<string<8>, 4>>. An empty element has already
      // recorded its fault, so nothing is added here.
      std::string element = idl_type(&t->value.seq->element, owner, what, faults);
      if (element.empty()) return {};
      std::string r = "sequence<" + element;
      if (t->value.seq->bound >= 0) r += ", " + std::to_string(t->value.seq->bound);
      return r + ">";
    }
    case TYPESPEC_STRUCT:
    case TYPESPEC_UNION:
    case TYPESPEC_ENUM:
    case TYPESPEC_ALIAS:
    case TYPESPEC_BITMASK:
      // Without a node there is no scoped name to write, so the type is tried as a primitive and
      // becomes a fault if that gives no text.
      if (t->value.node == nullptr) break;
      return std::string(idl_scoped_name_text(t->value.node));
    default:
      break;
  }
  std::string r = primitive(t);
  if (r.empty()) faults.add(owner, "the type of " + what + " has no IDL spelling");
  return r;
}

// The array dimensions as text, which callers put directly behind the declarator's name.
std::string dims(const idl_node *n) {
  idl_string *s = idl_string_create(16);
  if (s == nullptr) throw std::bad_alloc();
  dimensions_to_c_string(n, s);
  std::string r = str(*s);
  idl_string_destroy(s);
  return r;
}

// Each annotation ends in a blank, so callers can put the result straight in front of a
// declaration, and an empty list adds nothing. Parameters min=1 and max=5 on range give
// "@range(min=1, max=5) ".
std::string annotations(const pn_linkedlist *list) {
  std::string out;
  for_each<const annoappl>(list, [&](const annoappl *a) {
    out += "@" + str(a->name);
    if (a->params != nullptr) {
      out += "(";
      bool first = true;
      for_each<const annoappl_param>(a->params, [&](const annoappl_param *p) {
        if (!first) out += ", ";
        first = false;
        // A parameter without a name is written as its bare text, as in @id(7).
        if (p->name.data != nullptr && p->name.len > 0) out += str(p->name) + "=";
        out += str(p->text);
      });
      out += ")";
    }
    out += " ";
  });
  return out;
}

std::string hash_text(const idl_string &name) {
  return std::to_string(rpc_name_hash(std::string_view(name.data != nullptr ? name.data : "", name.len)));
}

// Walks the definitions recursively and appends their text to the caller's string. A fault does
// not stop the walk: the text then goes on with gaps, so it may be used only when Faults::message
// is still empty at the end.
class Writer {
 public:
  explicit Writer(Faults &faults) : faults_(faults) {}

  // The definitions of a scope (root or module) in declaration order.
  void scope(const pn_linkedlist *definitions, const std::string &indent, std::string &out) {
    // Together with definition() this forms the recursion: a module calls back here with one more
    // tab of indent.
    for_each<const idl_node>(definitions, [&](const idl_node *n) { definition(n, indent, out); });
  }

 private:
  Faults &faults_;

  // A shape the value classes will not carry is named here, where the
  // positions are still those of the user's file.
  void shapes(const idl_node *n) {
    std::string error;
    // Runs only while no fault is stored, so an earlier one is not replaced. The returned text is
    // stored unchanged, with no position put in front of it here.
    if (faults_.message.empty() && !rpc_value_shapes(n, &error)) faults_.message = error;
  }

  void definition(const idl_node *n, const std::string &in, std::string &out) {
    const std::string name = str(n->name);
    switch (n->kind) {
      case NODE_MODULE: {
        // Collected apart because only the finished body shows whether the module is written at
        // all. A module holding nothing but such empty modules disappears the same way.
        std::string body;
        scope(n->u.module.definitions, in + "\t", body);
        // A module that holds nothing to write would be empty, which IDL forbids.
        if (!body.empty()) out += in + "module " + name + " {\n" + body + in + "};\n";
        break;
      }
      case NODE_STRUCT_FORWARD:
        out += in + "struct " + name + ";\n";
        break;
      case NODE_UNION_FORWARD:
        out += in + "union " + name + ";\n";
        break;
      case NODE_STRUCT:
        // The text comes before the shape check, so a member type without a spelling is the fault
        // that gets reported if both fail.
        structure(n, in, out);
        shapes(n);
        break;
      case NODE_UNION:
        union_(n, in, out);
        shapes(n);
        break;
      case NODE_ENUM:
        enumeration(n, in, out);
        break;
      case NODE_BITMASK:
        bitmask(n, in, out);
        break;
      case NODE_TYPEDEF: {
        std::string t = idl_type(&n->u.typedef_.type, n, "typedef " + name, faults_);
        shapes(n);
        out += in + "typedef " + t + " " + name + dims(n) + ";\n";
        break;
      }
      case NODE_CONST: {
        std::string t = idl_type(&n->u.const_.type, n, "constant " + name, faults_);
        // The value is the text held by the node, not a number formatted again.
        out += in + "const " + t + " " + name + " = " + str(n->u.const_.value.text) + ";\n";
        break;
      }
      case NODE_BITSET:
        faults_.add(n, "bitset " + name + " has no request/reply type");
        break;
      case NODE_EXCEPTION:
        // Inside its module, so exceptions of one name in two modules stay apart.
        out += in + "const uint32 " + name + "_Ex_Hash = " + hash_text(n->name) + ";\n\n";
        break;
      case NODE_INTERFACE:
        interface(n, in, out);
        break;
      // Other kinds add neither text nor a fault.
      default:
        break;
    }
  }

  void structure(const idl_node *n, const std::string &in, std::string &out) {
    out += in + annotations(n->u.structure.annotations) + "struct " + str(n->name);
    if (n->u.structure.base != nullptr) out += " : " + std::string(idl_scoped_name_text(n->u.structure.base));
    out += " {\n";
    for_each<const idl_node>(n->u.structure.members, [&](const idl_node *m) {
      // The member is passed as owner, so a fault carries its own line, or that of the enclosing
      // definition when it has none. The line below is still written with an empty type, but that
      // text is then refused as a whole.
      std::string t = idl_type(&m->u.member.type, m, "member " + str(m->scoped_name), faults_);
      out += in + "\t" + annotations(m->u.member.annotations) + t + " " + str(m->name) + dims(m) + ";\n";
    });
    out += in + "};\n";
  }

  void union_(const idl_node *n, const std::string &in, std::string &out) {
    std::string d = idl_type(&n->u.union_.discriminator, n, "the discriminator of " + str(n->scoped_name), faults_);
    out += in + annotations(n->u.union_.annotations) + "union " + str(n->name) + " switch(" + d + ") {\n";
    // One branch may have several labels: labels 1 and 2 plus default give "case 1:", "case 2:"
    // and "default:" above a single declaration.
    for_each<const idl_node>(n->u.union_.cases, [&](const idl_node *c) {
      // The default label is kept as a label without text.
      for_each<const idl_constvalue>(c->u.case_.labels, [&](const idl_constvalue *l) {
        if (l->text.len > 0) out += in + "\tcase " + str(l->text) + ":\n";
      });
      if (c->u.case_.has_default) out += in + "\tdefault:\n";
      std::string t = idl_type(&c->u.case_.type, c, "branch " + str(c->scoped_name), faults_);
      out += in + "\t\t" + annotations(c->u.case_.annotations) + t + " " + str(c->name) + dims(c) + ";\n";
    });
    out += in + "};\n";
  }

  // Writes the annotation only when it says something: with a usual bound of 32, a bound of 16
  // gives "@bit_bound(16) ", while 32 or 0 gives nothing.
  static std::string bit_bound(int32_t bound, int32_t usual) {
    return bound > 0 && bound != usual ? "@bit_bound(" + std::to_string(bound) + ") " : std::string();
  }

  void enumeration(const idl_node *n, const std::string &in, std::string &out) {
    out += in + bit_bound(n->u.enum_.bit_bound, 32) + "enum " + str(n->name) + " {\n";
    bool first = true;
    for_each<const idl_node>(n->u.enum_.enumerators, [&](const idl_node *e) {
      // The separator goes in front of each entry but the first, so no comma follows the last one.
      out += first ? "" : ",\n";
      first = false;
      out += in + "\t";
      // Only explicit values are written; the others are left for the next compiler to count from
      // their order.
      if (e->u.enumerator.explicit_value)
        out += "@value(" + std::to_string(static_cast<int64_t>(e->u.enumerator.value.int_value)) + ") ";
      out += str(e->name);
    });
    out += "\n" + in + "};\n";
  }

  void bitmask(const idl_node *n, const std::string &in, std::string &out) {
    out += in + bit_bound(n->u.bitmask.bit_bound, 32) + "bitmask " + str(n->name) + " {\n";
    bool first = true;
    for_each<const idl_node>(n->u.bitmask.bit_values, [&](const idl_node *b) {
      out += first ? "" : ",\n";
      first = false;
      // Unlike enumerator values, the position is written for each bit, so it does not depend on
      // how the next compiler counts.
      out += in + "\t@position(" + std::to_string(b->u.bit_value.position) + ") " + str(b->name);
    });
    out += "\n" + in + "};\n";
  }

  // The request and reply types of one interface, in the interface's module.
  void interface(const idl_node *n, const std::string &in, std::string &out) {
    const std::string iface = str(n->name);
    // Maps a hash to the first operation that has it. The hashes become the case labels of both
    // unions below, where a label may occur only once; different interfaces may share a value
    // because the map is local to one.
    std::map<uint32_t, std::string> hashes;
    // Union branches are gathered here while the structs go straight to `out`, so that each union
    // follows the types it names.
    std::string calls, returns;
    for_each<const idl_node>(n->u.interface.operations, [&](const idl_node *op) {
      const std::string o = str(op->name);
      const std::string io = iface + "_" + o;
      uint32_t h = rpc_name_hash(std::string_view(op->name.data, op->name.len));
      // emplace leaves an existing entry alone, so it->second is the earlier operation's name in
      // the fault.
      auto [it, fresh] = hashes.emplace(h, o);
      if (!fresh)
        faults_.add(op, "operations " + it->second + " and " + o + " of interface " + str(n->scoped_name) +
                            " hash to the same value " + std::to_string(h));
      std::string in_members, out_members;
      for_each<const idl_node>(op->u.operation.parameters, [&](const idl_node *p) {
        std::string t = idl_type(&p->u.parameter.type, op, "parameter " + str(p->name) + " of " + io, faults_);
        std::string line = in + "\t" + t + " " + str(p->name) + ";\n";
        // An inout parameter goes into both structs. For long add(in long a, inout long b), _In
        // holds a and b, and _Out holds b and return_.
        Direction d = direction_of(p);
        if (d != Direction::Out) in_members += line;
        if (d != Direction::In) out_members += line;
      });
      if (op->u.operation.return_type.kind != TYPESPEC_VOID)
        out_members +=
            in + "\t" + idl_type(&op->u.operation.return_type, op, "the result of " + io, faults_) + " return_;\n";
      // Stands in for the members when there are none, so that the struct is not empty; void
      // ping() gets it in both _In and _Out.
      const std::string dummy = in + "\toctet dummy;\n";
      out += in + "const uint32 " + io + "_Hash = " + std::to_string(h) + ";\n\n";
      out += in + "struct " + io + "_In {\n" + (in_members.empty() ? dummy : in_members) + in + "};\n";
      out += in + "struct " + io + "_Out {\n" + (out_members.empty() ? dummy : out_members) + in + "};\n";
      // Only 0 has a branch, so a reply with any other discriminator carries that number and no
      // result.
      out += in + "union " + io + "_Result switch(uint32) {\n" + in + "\tcase 0:\n" + in + "\t\t" + io +
             "_Out result;\n" + in + "};\n\n";
      calls += in + "\tcase " + io + "_Hash:\n" + in + "\t\t" + io + "_In " + o + ";\n";
      returns += in + "\tcase " + io + "_Hash:\n" + in + "\t\t" + io + "_Result " + o + ";\n";
    });
    // Ends both unions: a discriminator matching no operation selects unknownOp. It also gives an
    // interface without operations a branch in each union.
    const std::string unknown = in + "\tdefault:\n" + in + "\t\toctet unknownOp;\n" + in + "};\n";
    out += "\n" + in + "union " + iface + "_Call switch(uint32) {\n" + calls + unknown + "\n";
    out += in + "union " + iface + "_Return switch(uint32) {\n" + returns + unknown;
  }
};

}  // namespace

// Takes the first four digest bytes, lowest first, whatever the host's byte order: 01 02 03 04
// gives 0x04030201, or 67305985. Only the bare name is hashed, without interface or module. The
// values are written into the generated IDL as discriminators, so a change here makes both sides
// of a call disagree unless both are generated again.
uint32_t rpc_name_hash(std::string_view name) {
  crypto_md5_ctx ctx;
  crypto_md5_init(&ctx);
  crypto_md5_update(&ctx, name.data(), name.size());
  uint8_t d[CRYPTO_MD5_DIGEST_LENGTH];
  crypto_md5_final(d, &ctx);
  // The casts come before the shifts because a uint8_t would be promoted to int, where a high byte
  // shifted by 24 can reach the sign bit.
  return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
         static_cast<uint32_t>(d[3]) << 24;
}

// Accepts any node of a tree and writes the whole tree. After a false return caused by a fault,
// `text` holds partial output and must not be used.
bool rpc_idl_text(const idl_node *node, std::string *text, std::string *error) {
  const idl_node *root = node != nullptr ? node->root : nullptr;
  // Covers a root node whose own root pointer is null.
  if (root == nullptr && node != nullptr && node->kind == NODE_ROOT) root = node;
  if (root == nullptr) {
    *error = "no syntax tree";
    return false;
  }
  Faults faults;
  Writer writer(faults);
  text->clear();
  writer.scope(root->u.root.definitions, "", *text);
  if (!faults.message.empty()) {
    *error = faults.message;
    return false;
  }
  return true;
}

// The text is built in full before the first write, so a fault in the input puts nothing into
// `out`.
bool tmpl_render_idl_to_rpc_idl(FILE *out, idl_node *node, void * /*context*/) {
  std::string text, error;
  if (!rpc_idl_text(node, &text, &error)) {
    KORVOIDL_WRITE(GLOG_LEVEL_ERROR, "[RPC] %s", error.c_str());
    return false;
  }
  // A short write counts as failure.
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}
