// IDL documents at run time and the builders made from them.
#include "idl_document.h"

#include <korvodds/collections.h>
#include <korvodds/korvoidl.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "dynamic_type_internal.h"
#include "idl_meta.h"
#include "idl_node.h"
#include "idlstring.h"

namespace {

#define DOC_LOG(level, ...) GLOG_WRITE(GLOG_GLOBAL_INSTANCE, level, __VA_ARGS__)

// The definition a type reference names, looking through sequences; null for
// a type that needs no description of its own (primitives, strings).
const idl_node *referenced_definition(const idl_typespec *type) {
  for (int depth = 0; type != nullptr && (type->kind & TYPESPEC_SEQUENCE) != 0; ++depth) {
    if (depth > 256 || type->value.seq == nullptr) return nullptr;
    type = &type->value.seq->element;
  }
  if (type == nullptr) return nullptr;
  const uint32_t named = TYPESPEC_STRUCT | TYPESPEC_UNION | TYPESPEC_ENUM | TYPESPEC_ALIAS | TYPESPEC_BITMASK;
  if ((type->kind & named) == 0) return nullptr;
  return type->value.node;
}

// The full definition a (possibly forward-declared) node stands for.
const idl_node *definition_of(const idl_node *node) {
  if (node == nullptr || (node->kind & (NODE_STRUCT_FORWARD | NODE_UNION_FORWARD)) == 0) return node;
  pn_hashmap *registry = node->root != nullptr ? node->root->u.root.registry : nullptr;
  if (registry == nullptr || node->scoped_name.data == nullptr) return nullptr;
  auto *found = static_cast<const idl_node *>(registry->get(registry, node->scoped_name.data));
  return found != nullptr && (found->kind & (NODE_STRUCT | NODE_UNION)) != 0 ? found : nullptr;
}

cdr_meta *get_meta(const idl_node *node, korvoidl_doc *doc);

// Links the description of the type `type` refers to into `meta`.
bool link(cdr_meta *meta, const idl_typespec *type, korvoidl_doc *doc) {
  const idl_node *target = definition_of(referenced_definition(type));
  if (target == nullptr) return referenced_definition(type) == nullptr;
  cdr_meta *dependency = get_meta(target, doc);
  if (dependency == nullptr) return false;
  // A type still being described refers back to one of the types that led to
  // it: the reference stays a name, as in the compiler's descriptions, since
  // a description cannot be laid out through itself.
  return dependency->initialized == 0 || cdr_register_type(meta, dependency) != 0;
}

template <typename Fn>
bool each_node(const pn_linkedlist *list, Fn &&fn) {
  if (list == nullptr) return true;
  for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) {
    if (!fn(static_cast<const idl_node *>(n->element))) return false;
  }
  return true;
}

// The references a definition's own description names: a structure's base
// and member types, a union's discriminator and case types, a typedef's type.
bool link_references(const idl_node *node, cdr_meta *meta, korvoidl_doc *doc) {
  if ((node->kind & NODE_STRUCT) != 0) {
    const idl_node *base = definition_of(node->u.structure.base);
    if (node->u.structure.base != nullptr) {
      cdr_meta *dependency = base != nullptr ? get_meta(base, doc) : nullptr;
      if (dependency == nullptr || cdr_register_type(meta, dependency) == 0) return false;
    }
    return each_node(node->u.structure.members, [&](const idl_node *m) { return link(meta, &m->u.member.type, doc); });
  }
  if ((node->kind & NODE_UNION) != 0) {
    return link(meta, &node->u.union_.discriminator, doc) &&
           each_node(node->u.union_.cases, [&](const idl_node *c) { return link(meta, &c->u.case_.type, doc); });
  }
  if ((node->kind & NODE_TYPEDEF) != 0) return link(meta, &node->u.typedef_.type, doc);
  return true;
}

cdr_meta *get_meta(const idl_node *node, korvoidl_doc *doc) {
  const std::string key(node->scoped_name.data != nullptr ? node->scoped_name.data : "");
  if (auto it = doc->cache.find(key); it != doc->cache.end()) return it->second;
  pn_linkedlist *pieces = node_dump_meta(node, false);
  if (pieces == nullptr) return nullptr;
  const std::string text = idl_meta_list_join(pieces);
  idl_meta_list_free(pieces);
  cdr_meta *meta = nullptr;
  if (cdr_create(&meta, text.c_str()) < 1) {
    DOC_LOG(GLOG_LEVEL_ERROR, "Failed to create cdr meta");
    return nullptr;
  }
  // Entered before its references are linked: a type that refers to itself
  // finds its own description here.
  auto entry = doc->cache.emplace(key, meta).first;
  bool ok = link_references(node, meta, doc);
  if (ok && cdr_init(meta) != 0) {
    DOC_LOG(GLOG_LEVEL_ERROR, "Failed to create cdr meta");
    ok = false;
  }
  if (!ok) {
    // Nothing links to a description before it is laid out, so a failed one
    // goes, and a later lookup does not find it half made.
    doc->cache.erase(entry);
    cdr_free_meta(meta);
    return nullptr;
  }
  return meta;
}

korvoidl_doc *doc_create(const char *path, const char *text, const char *const *include_dirs, uint32_t count) {
  auto *doc = new (std::nothrow) korvoidl_doc;
  pn_linkedlist *macros = pn_linkedlist_create(5, 0);
  pn_linkedlist *dirs = pn_linkedlist_create(5, 0);
  bool ok = doc != nullptr && macros != nullptr && dirs != nullptr;
  if (!ok) DOC_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory");
  for (uint32_t i = 0; ok && i < count; ++i) {
    if (include_dirs[i] == nullptr) continue;
    ok = dirs->add_last(dirs, const_cast<char *>(include_dirs[i])) != 0;
    if (!ok) DOC_LOG(GLOG_LEVEL_ERROR, "Failed to add item to hashmap");
  }
  if (ok) {
    if (text != nullptr) {
      idl_string copy = idl_string_strdup(text, std::strlen(text));
      ok = copy.data != nullptr;
      if (ok) doc->idl = korvoidl_parse("", &copy, macros, dirs);
    } else {
      doc->idl = korvoidl_parse(path, nullptr, macros, dirs);
    }
    ok = ok && doc->idl != nullptr;
  }
  pn_linkedlist_destroy(macros);
  pn_linkedlist_destroy(dirs);
  if (!ok) {
    korvoidl_doc_destroy(doc);
    return nullptr;
  }
  return doc;
}

}  // namespace

korvoidl_doc *korvoidl_doc_create_w_uri(const char *path, const char *const *include_dirs, uint32_t count) {
  if (path == nullptr) return nullptr;
  return doc_create(path, nullptr, include_dirs, count);
}

korvoidl_doc *korvoidl_doc_create_w_text(const char *text, const char *const *include_dirs, uint32_t count) {
  if (text == nullptr) return nullptr;
  return doc_create(nullptr, text, include_dirs, count);
}

cdr_meta *korvoidl_doc_get_type(korvoidl_doc *doc, const char *scoped_name) {
  if (doc == nullptr || scoped_name == nullptr || doc->idl == nullptr) return nullptr;
  pn_hashmap *registry = doc->idl->u.root.registry;
  auto *node = registry != nullptr ? static_cast<const idl_node *>(registry->get(registry, scoped_name)) : nullptr;
  const uint32_t described = NODE_STRUCT | NODE_UNION | NODE_ENUM | NODE_BITMASK | NODE_TYPEDEF;
  if (node == nullptr || (node->kind & described) == 0) {
    DOC_LOG(GLOG_LEVEL_ERROR, "Failed to find '%s' type", scoped_name);
    return nullptr;
  }
  try {
    return get_meta(node, doc);
  } catch (const std::bad_alloc &) {
    DOC_LOG(GLOG_LEVEL_FATAL, "Out of memory: Unable to allocate memory");
    return nullptr;
  }
}

void korvoidl_doc_destroy(korvoidl_doc *doc) {
  if (doc == nullptr) return;
  if (doc->idl != nullptr) korvoidl_destroy(doc->idl);
  for (auto &[name, meta] : doc->cache) cdr_free_meta(meta);
  delete doc;
}

namespace {

// The two builder calls differ only in where the IDL comes from and in the
// words of their messages.
dds_DynamicTypeBuilder *builder_from_idl(dds_DynamicTypeBuilderFactory *self, const char *source, bool is_text,
                                         const char *type_name, const dds_StringSeq *include_paths) {
  const char *what = is_text ? "document" : "uri";
  if (self == nullptr) {
    DT_NULL("self");
    return nullptr;
  }
  if (source == nullptr) {
    if (is_text) {
      DT_NULL("document");
    } else {
      DT_NULL("document_uri");
    }
    return nullptr;
  }
  if (type_name == nullptr) {
    DT_NULL("type_name");
    return nullptr;
  }
  const uint32_t count = dds_StringSeq_length(include_paths);
  const char *dirs[64];
  uint32_t used = 0;
  for (uint32_t i = 0; i < count && used < 64; ++i) dirs[used++] = dds_StringSeq_get(include_paths, i);
  korvoidl_doc *doc =
      is_text ? korvoidl_doc_create_w_text(source, dirs, used) : korvoidl_doc_create_w_uri(source, dirs, used);
  if (doc == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder with %s: Failed to parse document", what);
    return nullptr;
  }
  // A name not starting with ':' is taken from the root. A name that does not
  // fit is refused rather than cut to another one.
  char scoped[256];
  const bool relative = std::strlen(type_name) < 3 || type_name[0] != ':';
  const int n = std::snprintf(scoped, sizeof scoped, "%s%s", relative ? "::" : "", type_name);
  cdr_meta *meta = n > 0 && static_cast<size_t>(n) < sizeof scoped ? korvoidl_doc_get_type(doc, scoped) : nullptr;
  if (meta == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder with %s: Failed to get type", what);
    korvoidl_doc_destroy(doc);
    return nullptr;
  }
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create_from_meta(meta);
  korvoidl_doc_destroy(doc);
  if (builder == nullptr) {
    DT_LOG(GLOG_LEVEL_ERROR, "Failed to create DynamicTypeBuilder with %s: Failed to initialize builder", what);
    return nullptr;
  }
  return DynamicTypeBuilderFactory_register_builder(self, builder);
}

}  // namespace

extern "C" {

dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_w_uri(dds_DynamicTypeBuilderFactory *self,
                                                                        const char *document_uri, const char *type_name,
                                                                        const dds_StringSeq *include_paths) {
  return builder_from_idl(self, document_uri, false, type_name, include_paths);
}

dds_DynamicTypeBuilder *dds_DynamicTypeBuilderFactory_create_type_w_document(dds_DynamicTypeBuilderFactory *self,
                                                                             const char *document,
                                                                             const char *type_name,
                                                                             const dds_StringSeq *include_paths) {
  return builder_from_idl(self, document, true, type_name, include_paths);
}

}  // extern "C"
