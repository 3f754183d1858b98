// The element tree of a DDS-XML document: a parsed, well-formed document and
// the few operations the profile code reads it with. The caller's text is
// never changed; nothing here keeps a pointer into it.
//
// Every element's own text (its direct character data with entities
// decoded, nothing trimmed) is gathered when the document is parsed, so
// reading it needs no allocation and is never absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct XmlDocument;  // owns the libxml2 document
struct XmlElement;   // an element of a document; lives as long as it

// Deepest element nesting a document may have, libxml2's own limit (kept
// here too, should libxml2's change): deeper documents are refused, so every
// recursive walk of a tree is bounded.
inline constexpr int32_t XML_MAX_DEPTH = 256;

// Why a parse failed: libxml2's message (trailing line feed removed) and the
// line it stands at (0 when unknown).
struct XmlParseError {
  int32_t line = 0;
  char message[256] = {};
};

// A whole document from an open file descriptor (read to its end into
// memory, not closed) or from `length` bytes of text. Null when the text is not
// well-formed XML (an error anywhere, a missing or second root), nests deeper
// than XML_MAX_DEPTH or memory ran short; `error` (may be null) tells why.
// No network access, no external entity and no DTD is loaded.
XmlDocument *xml_parse_fd(int fd, const char *name, XmlParseError *error);
XmlDocument *xml_parse_text(const char *text, size_t length, XmlParseError *error);
// Frees the document and everything read from it. Null is ignored.
void xml_free(XmlDocument *doc);

const XmlElement *xml_root(const XmlDocument *doc);

// First child element of `parent` with tag `tag` (null for none or a null
// parent).
const XmlElement *xml_child(const XmlElement *parent, const char *tag);
// The next sibling element with the same tag (null for none).
const XmlElement *xml_next(const XmlElement *element);
// First child element of any tag, and the next sibling element of any tag:
// the children in document order.
const XmlElement *xml_first_child(const XmlElement *parent);
const XmlElement *xml_next_sibling(const XmlElement *element);
// Attribute value by name, entities decoded; null when absent.
const char *xml_attr(const XmlElement *element, const char *name);
// The element's own character data: never null, "" for none.
const char *xml_text(const XmlElement *element);
// The tag as written (a namespace prefix included).
const char *xml_tag(const XmlElement *element);
// The parent element; null for the root.
const XmlElement *xml_parent(const XmlElement *element);
// Line of the element's start tag (of its '<', also when the attributes
// span several lines) in the document text (1 = first line).
int64_t xml_line(const XmlElement *element);

// One step of a path: the index-th child (0 = first) with the tag.
struct XmlStep {
  const char *tag;
  int32_t index;
};
// The element reached from `element` by the steps, or null.
const XmlElement *xml_path(const XmlElement *element, std::span<const XmlStep> steps);
