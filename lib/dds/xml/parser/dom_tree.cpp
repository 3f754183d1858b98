// The document list.

#include <cstdlib>

#include <korvodds/glog.h>

#include "parser.h"
#include "rtps_time.h"

// Keeps a growing array of document pointers and owns the documents put in it. A new list has at
// least one slot, since a full array is doubled: from 1 it grows to 2, then 4, while 0 would stay
// 0.
DomTree *DomTree_create(uint32_t capacity) {
  auto *tree = static_cast<DomTree *>(std::calloc(1, sizeof(DomTree)));
  if (tree == nullptr) return nullptr;
  tree->capacity = capacity > 0 ? capacity : 1;
  tree->docs = static_cast<XmlDocument **>(std::calloc(tree->capacity, sizeof(XmlDocument *)));
  if (tree->docs == nullptr) {
    std::free(tree);
    return nullptr;
  }
  return tree;
}

bool DomTree_add(DomTree *tree, XmlDocument *doc) {
  if (tree == nullptr || doc == nullptr) return false;
  if (tree->count == tree->capacity) {
    const uint32_t capacity = tree->capacity * 2;
    auto *docs = static_cast<XmlDocument **>(std::realloc(tree->docs, capacity * sizeof(XmlDocument *)));
    // A failed realloc leaves the old array valid, so the list is unchanged and still usable.
    if (docs == nullptr) return false;
    tree->docs = docs;
    tree->capacity = capacity;
  }
  tree->docs[tree->count++] = doc;
  return true;
}

void Parser_destroy_dom_tree(DomTree *tree) {
  if (tree == nullptr) {
    GLOG_WRITE(library_log(), GLOG_LEVEL_ERROR, "XML/Parser Null pointer: tree_list");
    return;
  }
  for (uint32_t i = 0; i < tree->count; ++i) xml_free(tree->docs[i]);
  std::free(tree->docs);
  std::free(tree);
}
