// Fuzz target for the DDS-XML type converter: any bytes that parse as XML
// are taken as a document, and every structure and union under a `types`
// element is converted by its scoped name; a metastring that comes out is
// read back by the library. Nothing may crash, hang or leak whatever the
// types say (names that resolve to themselves, huge bounds, deep nesting).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <korvodds/cdr.h>
#include <korvodds/glog.h>

#include "xml2cdr.h"
#include "xml_tree.h"

namespace {

// Converts every struct and union below `scope`, `prefix` being its scoped
// name; at most `*budget` conversions.
void convert_all(const XmlElement *types, const XmlElement *scope, const std::string &prefix, int depth, int *budget) {
  for (const XmlElement *e = xml_first_child(scope); e != nullptr && *budget > 0; e = xml_next_sibling(e)) {
    const char *tag = xml_tag(e);
    const char *name = xml_attr(e, "name");
    if (tag == nullptr || name == nullptr) continue;
    const std::string scoped = prefix + name;
    if (std::string(tag) == "module" && depth < 16) {
      convert_all(types, e, scoped + "::", depth + 1, budget);
    } else if (std::string(tag) == "struct" || std::string(tag) == "union") {
      --*budget;
      char *text = xml2cdr_convert(types, scoped.c_str());
      if (text != nullptr) {
        cdr_meta *meta = nullptr;
        if (cdr_parse(&meta, text) > 0) cdr_free_meta(meta);
        std::free(text);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Error lines are formatted but go to the null device with standard
  // output.
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR);
  XmlDocument *doc = xml_parse_text(reinterpret_cast<const char *>(data), size, nullptr);
  if (doc == nullptr) return 0;
  int budget = 64;
  for (const XmlElement *types = xml_child(xml_root(doc), "types"); types != nullptr; types = xml_next(types))
    convert_all(types, types, "", 0, &budget);
  xml_free(doc);
  return 0;
}
