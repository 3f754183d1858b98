// The element tree over libxml2. Documents are read through a parser
// context so that the error and its line come from that context and nothing
// is printed; the options keep libxml2's entity-expansion limits on and load
// nothing from outside the text (no network, no external entity, no DTD).

#include "xml_tree.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

struct XmlDocument {
  xmlDocPtr doc;
};

namespace {

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// What the tree keeps of each element (in its `_private` slot): the line of
// its start tag and its own text, in one allocation.
struct ElementInfo {
  int64_t line;
  char *text;
  const char *tag;  // the name as written, prefix included
};

// Lines of the start tags, recorded while parsing. libxml2 stamps an element
// with the line where its start tag ends; a tag whose attributes span lines
// must count from the line of its '<'.
struct LineRecorder {
  startElementNsSAX2Func next;
  std::vector<std::pair<const xmlNode *, int64_t>> lines;
  bool failed = false;
};

void record_start(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri, int nb_namespaces,
                  const xmlChar **namespaces, int nb_attributes, int nb_defaulted, const xmlChar **attributes) {
  auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto *recorder = static_cast<LineRecorder *>(ctxt->_private);
  recorder->next(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
  if (ctxt->node == nullptr || ctxt->input == nullptr || ctxt->input->cur == nullptr) return;
  // The input stands at the end of the start tag; no '<' can occur inside a
  // tag, so the last one before it opens the tag.
  const xmlChar *base = ctxt->input->base;
  const xmlChar *cur = ctxt->input->cur;
  int64_t line = ctxt->input->line;
  for (const xmlChar *p = cur; p > base;) {
    --p;
    if (*p == '<') break;
    if (*p == '\n') --line;
  }
  try {
    recorder->lines.emplace_back(ctxt->node, line);
  } catch (...) {
    recorder->failed = true;
  }
}

const xmlNode *node_of(const XmlElement *e) {
  return reinterpret_cast<const xmlNode *>(e);
}
const XmlElement *element_of(const xmlNode *n) {
  return reinterpret_cast<const XmlElement *>(n);
}

bool is_element(const xmlNode *n) {
  return n != nullptr && n->type == XML_ELEMENT_NODE;
}

const xmlNode *next_element(const xmlNode *n) {
  while (n != nullptr && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

void set_error(XmlParseError *error, int32_t line, const char *message) {
  if (error == nullptr) return;
  error->line = line;
  std::snprintf(error->message, sizeof error->message, "%s", message != nullptr ? message : "unknown error");
  size_t len = std::strlen(error->message);
  while (len > 0 && (error->message[len - 1] == '\n' || error->message[len - 1] == '\r')) error->message[--len] = '\0';
}

void set_context_error(XmlParseError *error, xmlParserCtxtPtr ctxt) {
  const xmlError *last = xmlCtxtGetLastError(ctxt);
  if (last != nullptr)
    set_error(error, last->line, last->message);
  else
    set_error(error, 0, "not a well-formed document");
}

// The element's own character data: its text, CDATA and entity-reference
// children, in order.
std::string own_text(xmlNode *element) {
  std::string text;
  for (xmlNode *c = element->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr) text += reinterpret_cast<const char *>(c->content);
    } else if (c->type == XML_ENTITY_REF_NODE) {
      xmlChar *content = xmlNodeGetContent(c);
      if (content != nullptr) text += reinterpret_cast<const char *>(content);
      xmlFree(content);
    }
  }
  return text;
}

// Visits every element of the tree without recursion, children before the
// next sibling; `depth` is 1 for the root. Stops when `fn` answers false.
template <typename Fn>
bool walk(xmlNode *root, Fn &&fn) {
  xmlNode *n = root;
  int32_t depth = 1;
  while (n != nullptr) {
    if (!fn(n, depth)) return false;
    xmlNode *child = const_cast<xmlNode *>(next_element(n->children));
    if (child != nullptr) {
      n = child;
      ++depth;
      continue;
    }
    while (n != nullptr && n != root) {
      xmlNode *sib = const_cast<xmlNode *>(next_element(n->next));
      if (sib != nullptr) {
        n = sib;
        break;
      }
      n = n->parent;
      --depth;
    }
    if (n == root) break;
  }
  return true;
}

void free_texts(xmlNode *root) {
  walk(root, [](xmlNode *n, int32_t) {
    std::free(n->_private);  // an ElementInfo and its text
    n->_private = nullptr;
    for (xmlAttr *a = n->properties; a != nullptr; a = a->next) {
      std::free(a->_private);
      a->_private = nullptr;
    }
    return true;
  });
}

// Every attribute's value as one decoded text.
bool gather_attributes(xmlDocPtr doc, xmlNode *n) {
  for (xmlAttr *a = n->properties; a != nullptr; a = a->next) {
    xmlChar *value = xmlNodeListGetString(doc, a->children, 1);
    a->_private = strdup(value != nullptr ? reinterpret_cast<const char *>(value) : "");
    xmlFree(value);
    if (a->_private == nullptr) return false;
  }
  return true;
}

// Takes a document from a finished parse: refused unless well-formed, then
// bounded in depth and given every element's text.
XmlDocument *adopt(xmlParserCtxtPtr ctxt, xmlDocPtr doc, LineRecorder &recorder, XmlParseError *error) {
  if (doc == nullptr || !ctxt->wellFormed || xmlDocGetRootElement(doc) == nullptr || recorder.failed) {
    set_context_error(error, ctxt);
    xmlFreeDoc(doc);
    return nullptr;
  }
  xmlNode *root = xmlDocGetRootElement(doc);
  std::sort(recorder.lines.begin(), recorder.lines.end());
  bool ok = walk(root, [&](xmlNode *n, int32_t depth) {
    if (depth > XML_MAX_DEPTH) {
      set_error(error, static_cast<int32_t>(xmlGetLineNo(n)), "elements nested too deeply");
      return false;
    }
    const std::string text = own_text(n);
    // A namespace prefix stays part of the tag: `x:dds` is not `dds`.
    std::string qname;
    if (n->ns != nullptr && n->ns->prefix != nullptr)
      qname =
          std::string(reinterpret_cast<const char *>(n->ns->prefix)) + ":" + reinterpret_cast<const char *>(n->name);
    auto *info = static_cast<ElementInfo *>(std::malloc(sizeof(ElementInfo) + text.size() + qname.size() + 2));
    n->_private = info;
    if (info != nullptr) {
      info->text = reinterpret_cast<char *>(info + 1);
      std::memcpy(info->text, text.c_str(), text.size() + 1);
      char *tag = info->text + text.size() + 1;
      std::memcpy(tag, qname.c_str(), qname.size() + 1);
      info->tag = qname.empty() ? reinterpret_cast<const char *>(n->name) : tag;
      const auto found = std::lower_bound(recorder.lines.begin(), recorder.lines.end(),
                                          std::pair<const xmlNode *, int64_t>(n, INT64_MIN));
      info->line = found != recorder.lines.end() && found->first == n ? found->second : xmlGetLineNo(n);
    }
    if (info == nullptr || !gather_attributes(doc, n)) {
      set_error(error, 0, "out of memory");
      return false;
    }
    return true;
  });
  auto *result = ok ? static_cast<XmlDocument *>(std::malloc(sizeof(XmlDocument))) : nullptr;
  if (result == nullptr) {
    if (ok) set_error(error, 0, "out of memory");
    free_texts(root);
    xmlFreeDoc(doc);
    return nullptr;
  }
  result->doc = doc;
  return result;
}

}  // namespace

XmlDocument *xml_parse_text(const char *text, size_t length, XmlParseError *error) {
  init_once();
  if (text == nullptr || length > static_cast<size_t>(INT_MAX)) {
    set_error(error, 0, text == nullptr ? "no text" : "text too long");
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr || ctxt->sax == nullptr) {
    xmlFreeParserCtxt(ctxt);
    set_error(error, 0, "out of memory");
    return nullptr;
  }
  XmlDocument *result = nullptr;
  try {
    LineRecorder recorder{ctxt->sax->startElementNs != nullptr ? ctxt->sax->startElementNs : xmlSAX2StartElementNs, {}};
    ctxt->sax->startElementNs = record_start;
    ctxt->_private = &recorder;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text, static_cast<int>(length), nullptr, nullptr, kParseOptions);
    result = adopt(ctxt, doc, recorder, error);
  } catch (...) {
    set_error(error, 0, "out of memory");
  }
  xmlFreeParserCtxt(ctxt);
  return result;
}

XmlDocument *xml_parse_fd(int fd, const char *name, XmlParseError *error) {
  // Read whole, so that the parse sees one text (the start-tag lines are
  // counted in it).
  std::string text;
  try {
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        set_error(error, 0, "cannot read the file");
        return nullptr;
      }
      if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(INT_MAX)) {
        set_error(error, 0, "file too long");
        return nullptr;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
  } catch (...) {
    set_error(error, 0, "out of memory");
    return nullptr;
  }
  (void)name;
  return xml_parse_text(text.data(), text.size(), error);
}

void xml_free(XmlDocument *doc) {
  if (doc == nullptr) return;
  free_texts(xmlDocGetRootElement(doc->doc));
  xmlFreeDoc(doc->doc);
  std::free(doc);
}

const XmlElement *xml_root(const XmlDocument *doc) {
  return doc != nullptr ? element_of(xmlDocGetRootElement(doc->doc)) : nullptr;
}

const XmlElement *xml_child(const XmlElement *parent, const char *tag) {
  if (parent == nullptr || tag == nullptr) return nullptr;
  for (const xmlNode *c = next_element(node_of(parent)->children); c != nullptr; c = next_element(c->next))
    if (std::strcmp(xml_tag(element_of(c)), tag) == 0) return element_of(c);
  return nullptr;
}

const XmlElement *xml_next(const XmlElement *element) {
  if (element == nullptr) return nullptr;
  const char *tag = xml_tag(element);
  for (const xmlNode *c = next_element(node_of(element)->next); c != nullptr; c = next_element(c->next))
    if (std::strcmp(xml_tag(element_of(c)), tag) == 0) return element_of(c);
  return nullptr;
}

const XmlElement *xml_first_child(const XmlElement *parent) {
  return parent != nullptr ? element_of(next_element(node_of(parent)->children)) : nullptr;
}

const XmlElement *xml_next_sibling(const XmlElement *element) {
  return element != nullptr ? element_of(next_element(node_of(element)->next)) : nullptr;
}

const char *xml_attr(const XmlElement *element, const char *name) {
  if (element == nullptr || name == nullptr) return nullptr;
  // A prefixed attribute (`x:name`) is not the attribute `name`.
  for (const xmlAttr *a = node_of(element)->properties; a != nullptr; a = a->next)
    if ((a->ns == nullptr || a->ns->prefix == nullptr) &&
        std::strcmp(reinterpret_cast<const char *>(a->name), name) == 0)
      return a->_private != nullptr ? static_cast<const char *>(a->_private) : "";
  return nullptr;
}

const char *xml_text(const XmlElement *element) {
  if (element == nullptr) return "";
  const auto *info = static_cast<const ElementInfo *>(node_of(element)->_private);
  return info != nullptr ? info->text : "";
}

const char *xml_tag(const XmlElement *element) {
  if (element == nullptr) return nullptr;
  const auto *info = static_cast<const ElementInfo *>(node_of(element)->_private);
  return info != nullptr ? info->tag : reinterpret_cast<const char *>(node_of(element)->name);
}

const XmlElement *xml_parent(const XmlElement *element) {
  if (element == nullptr) return nullptr;
  const xmlNode *p = node_of(element)->parent;
  return is_element(p) ? element_of(p) : nullptr;
}

int64_t xml_line(const XmlElement *element) {
  if (element == nullptr) return 0;
  const auto *info = static_cast<const ElementInfo *>(node_of(element)->_private);
  return info != nullptr ? info->line : static_cast<int64_t>(xmlGetLineNo(node_of(element)));
}

const XmlElement *xml_path(const XmlElement *element, std::span<const XmlStep> steps) {
  for (const XmlStep &step : steps) {
    element = xml_child(element, step.tag);
    for (int32_t i = 0; element != nullptr && i < step.index; ++i) element = xml_next(element);
    if (element == nullptr) return nullptr;
  }
  return element;
}
