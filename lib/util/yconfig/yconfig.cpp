// YAML configuration tree: loading, slash-path lookup, edits, writing and
// printing of one libyaml document.
//
// Everything here treats the document as untrusted input: lookups walk only
// along the path, and the two whole-tree walks (dump and the depth check before
// writing) are iterative, so deep nesting or alias cycles cannot exhaust the
// stack.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "yconfig_internal.h"

// The file watcher, when linked, stops a tree's watch on destruction.
extern "C" bool yconfig_watch(yconfig *tree, yconfig_callback callback, void *user_data) __attribute__((weak));

namespace korvo::yconfig_detail {
namespace {

constexpr bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

yaml_node_t *node_at(yaml_document_t *doc, int index) {
  return yaml_document_get_node(doc, index);
}

std::string_view scalar_text(const yaml_node_t *node) {
  return {reinterpret_cast<const char *>(node->data.scalar.value), node->data.scalar.length};
}

// Value of the first pair of `mapping` whose scalar key equals `key`.
yaml_node_t *mapping_value(yaml_document_t *doc, const yaml_node_t *mapping, std::string_view key) {
  for (yaml_node_pair_t *pair = mapping->data.mapping.pairs.start; pair < mapping->data.mapping.pairs.top; ++pair) {
    yaml_node_t *k = node_at(doc, pair->key);
    if (k != nullptr && k->type == YAML_SCALAR_NODE && scalar_text(k) == key) return node_at(doc, pair->value);
  }
  return nullptr;
}

}  // namespace

yaml_node_t *find_node(const yconfig *tree, const char *path) {
  if (tree == nullptr || path == nullptr || tree->document == nullptr) return nullptr;
  yaml_document_t *doc = tree->document;
  yaml_node_t *node = yaml_document_get_root_node(doc);
  if (node == nullptr || *path == '\0') return nullptr;
  // "/" alone is the document's root, so that its keys can be listed.
  if (path[0] == '/' && path[1] == '\0') return node;

  const char *p = path;
  while (*p != '\0') {
    if (node->type != YAML_MAPPING_NODE || p[0] != '/' || !is_key_char(p[1])) return nullptr;
    const char *key = p + 1;
    const char *q = key;
    while (is_key_char(*q)) ++q;
    const std::string_view key_text(key, static_cast<size_t>(q - key));

    // An index is "[" digits "]"; anything else after the key is left for the
    // next round, which then finds no segment start and gives no node.
    bool has_index = false;
    uint64_t index = 0;
    if (q[0] == '[' && is_digit(q[1])) {
      const char *d = q + 1;
      while (is_digit(*d)) {
        if (index <= UINT32_MAX) index = index * 10 + static_cast<uint64_t>(*d - '0');
        ++d;
      }
      if (*d == ']') {
        has_index = true;
        q = d + 1;
      }
    }

    yaml_node_t *value = mapping_value(doc, node, key_text);
    if (value == nullptr) return nullptr;
    if (has_index) {
      if (value->type != YAML_SEQUENCE_NODE) return nullptr;
      const auto count = static_cast<uint64_t>(value->data.sequence.items.top - value->data.sequence.items.start);
      if (index >= count) return nullptr;
      value = node_at(doc, value->data.sequence.items.start[index]);
      if (value == nullptr) return nullptr;
    }
    node = value;
    p = q;
  }
  return node;
}

const char *find_scalar(const yconfig *tree, const char *path) {
  const yaml_node_t *node = find_node(tree, path);
  if (node == nullptr || node->type != YAML_SCALAR_NODE) return nullptr;
  return reinterpret_cast<const char *>(node->data.scalar.value);
}

}  // namespace korvo::yconfig_detail

namespace {

using korvo::yconfig_detail::find_node;

size_t collection_size(const yaml_node_t *node) {
  if (node->type == YAML_SEQUENCE_NODE)
    return static_cast<size_t>(node->data.sequence.items.top - node->data.sequence.items.start);
  if (node->type == YAML_MAPPING_NODE)
    return static_cast<size_t>(node->data.mapping.pairs.top - node->data.mapping.pairs.start);
  return 0;
}

struct ParserDeleter {
  void operator()(yaml_parser_t *p) const {
    yaml_parser_delete(p);
    delete p;
  }
};
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

void free_document(yaml_document_t *doc) {
  if (doc == nullptr) return;
  yaml_document_delete(doc);
  std::free(doc);
}

// Where and why the parser stopped, for a person to fix the file: libyaml
// counts lines and columns from 0, editors from 1.
void note_problem(const yaml_parser_t *parser, yconfig_error *error) {
  if (error == nullptr) return;
  error->line = static_cast<unsigned long>(parser->problem_mark.line) + 1;
  error->column = static_cast<unsigned long>(parser->problem_mark.column) + 1;
  const char *problem = parser->problem != nullptr ? parser->problem : "not a YAML document";
  if (parser->context != nullptr)
    std::snprintf(error->problem, sizeof error->problem, "%s %s", problem, parser->context);
  else
    std::snprintf(error->problem, sizeof error->problem, "%s", problem);
}

// Loads the first document from a parser whose input is already set.
// Returns the new tree or null with errno 3.
yconfig *load_tree(yaml_parser_t *parser, yconfig_error *error) {
  auto *doc = static_cast<yaml_document_t *>(std::calloc(1, sizeof(yaml_document_t)));
  auto *tree = static_cast<yconfig *>(std::calloc(1, sizeof(yconfig)));
  if (doc == nullptr || tree == nullptr || yaml_parser_load(parser, doc) == 0) {
    // A failed load leaves nothing in the document to release.
    if (doc != nullptr && tree != nullptr) note_problem(parser, error);
    std::free(doc);
    std::free(tree);
    errno = 3;
    return nullptr;
  }
  tree->document = doc;
  const pthread_mutex_t init = PTHREAD_MUTEX_INITIALIZER;
  tree->lock = init;
  errno = 0;
  return tree;
}

std::unique_ptr<yaml_parser_t, ParserDeleter> make_parser() {
  auto *parser = new (std::nothrow) yaml_parser_t;
  if (parser == nullptr) return nullptr;
  if (yaml_parser_initialize(parser) == 0) {
    delete parser;
    return nullptr;
  }
  return std::unique_ptr<yaml_parser_t, ParserDeleter>(parser);
}

// Collections nest at most this deep, counted in document order. libyaml's
// emitter recurses once per level, and its scanner pays for every open flow
// collection on every token, so "[[[[..." costs the square of its length: a
// deeper document is refused on loading and never written.
constexpr size_t kMaxDepth = 1000;

// Whether the first document of `parser`'s input nests no deeper than
// kMaxDepth. Runs over the parser's events, which carry no tree, and stops at
// the first level too deep, so the scanner's cost stays bounded by the limit
// and not by the input. A syntax error answers false: the load would fail too.
bool nesting_within_bound(yaml_parser_t *parser, yconfig_error *error) {
  size_t depth = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(parser, &event) == 0) {
      note_problem(parser, error);
      return false;
    }
    const yaml_event_type_t type = event.type;
    const yaml_mark_t start = event.start_mark;
    yaml_event_delete(&event);
    switch (type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth > kMaxDepth) {
          if (error != nullptr) {
            error->line = static_cast<unsigned long>(start.line) + 1;
            error->column = static_cast<unsigned long>(start.column) + 1;
            std::snprintf(error->problem, sizeof error->problem, "collections nest deeper than %zu levels", kMaxDepth);
          }
          return false;
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_DOCUMENT_END_EVENT:  // only the first document is loaded
      case YAML_STREAM_END_EVENT:
        return true;
      default:
        break;
    }
  }
}

// Loads the first document of `length` bytes at `text`: a pass over the
// events checks the nesting, a second pass builds the tree.
yconfig *load_text(const char *text, size_t length, yconfig_error *error) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  auto check = make_parser();
  auto parser = make_parser();
  if (!check || !parser) {
    errno = 2;
    return nullptr;
  }
  yaml_parser_set_input_string(check.get(), bytes, length);
  if (!nesting_within_bound(check.get(), error)) {
    errno = 3;
    return nullptr;
  }
  yaml_parser_set_input_string(parser.get(), bytes, length);
  return load_tree(parser.get(), error);
}

// The whole content of `file`; false when reading fails or memory runs out.
bool read_all(FILE *file, std::string &content) {
  try {
    char buffer[16384];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    return std::ferror(file) == 0;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Nesting depth of collections in the document, measured as the emitter
// walks it: in document order, a collection's content written where it is
// first reached and every later use an alias. Iterative, so no depth of input
// reaches the stack.
size_t document_depth(yaml_document_t *doc) {
  const yaml_node_t *root = yaml_document_get_root_node(doc);
  if (root == nullptr) return 0;
  const auto count = static_cast<size_t>(doc->nodes.top - doc->nodes.start);
  std::vector<bool> seen(count + 1, false);
  struct Frame {
    const yaml_node_t *node;
    size_t next;  // next child: an item, or a pair's key (even) and value (odd)
  };
  std::vector<Frame> stack;
  size_t deepest = 0;
  const auto enter = [&](int index) {
    const yaml_node_t *node = yaml_document_get_node(doc, index);
    if (node == nullptr || seen[static_cast<size_t>(index)]) return;
    seen[static_cast<size_t>(index)] = true;
    if (node->type != YAML_SEQUENCE_NODE && node->type != YAML_MAPPING_NODE) return;
    stack.push_back({node, 0});
    deepest = std::max(deepest, stack.size());
  };
  enter(static_cast<int>(root - doc->nodes.start) + 1);
  while (!stack.empty()) {
    Frame &f = stack.back();
    const yaml_node_t *node = f.node;
    int child = 0;
    if (node->type == YAML_SEQUENCE_NODE) {
      if (f.next < collection_size(node)) child = node->data.sequence.items.start[f.next];
    } else if (f.next < 2 * collection_size(node)) {
      const yaml_node_pair_t &pair = node->data.mapping.pairs.start[f.next / 2];
      child = f.next % 2 == 0 ? pair.key : pair.value;
    }
    if (child == 0) {
      stack.pop_back();
      continue;
    }
    ++f.next;
    enter(child);  // may invalidate f
  }
  return deepest;
}

// Collections nested deeper than this print as "..." in a dump.
constexpr size_t kMaxDumpDepth = 256;

bool contains_ignore_case(std::string_view text, std::string_view word) {
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const auto same = [&](char a, char b) { return lower(a) == lower(b); };
  return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
}

// Keys whose values may hold credentials (db_password, client_secret, ...);
// the dump never prints what lies under them.
bool is_secret_key(const yaml_node_t *key) {
  if (key == nullptr || key->type != YAML_SCALAR_NODE) return false;
  const std::string_view k = korvo::yconfig_detail::scalar_text(key);
  for (const std::string_view word : {"password", "passwd", "secret", "connect_string"})
    if (contains_ignore_case(k, word)) return true;
  return false;
}

// Marks, by node index, every node reachable from the value of a secret key,
// however it is reached: through nesting or through an alias. A node shared
// by a secret and a plain key is secret in both places, so the dump masks it
// wherever it prints first.
std::vector<bool> secret_nodes(yaml_document_t *doc) {
  const auto count = static_cast<size_t>(doc->nodes.top - doc->nodes.start);
  std::vector<bool> secret(count + 1, false);
  std::vector<int> pending;
  const auto mark = [&](int index) {
    if (index < 1 || static_cast<size_t>(index) > count || secret[static_cast<size_t>(index)]) return;
    secret[static_cast<size_t>(index)] = true;
    pending.push_back(index);
  };
  for (yaml_node_t *node = doc->nodes.start; node < doc->nodes.top; ++node) {
    if (node->type != YAML_MAPPING_NODE) continue;
    for (yaml_node_pair_t *pr = node->data.mapping.pairs.start; pr < node->data.mapping.pairs.top; ++pr)
      if (is_secret_key(yaml_document_get_node(doc, pr->key))) mark(pr->value);
  }
  while (!pending.empty()) {
    const yaml_node_t *node = yaml_document_get_node(doc, pending.back());
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->type == YAML_SEQUENCE_NODE) {
      for (yaml_node_item_t *it = node->data.sequence.items.start; it < node->data.sequence.items.top; ++it) mark(*it);
    } else if (node->type == YAML_MAPPING_NODE) {
      for (yaml_node_pair_t *pr = node->data.mapping.pairs.start; pr < node->data.mapping.pairs.top; ++pr) {
        mark(pr->key);
        mark(pr->value);
      }
    }
  }
  return secret;
}

void indent(FILE *out, size_t depth) {
  for (size_t i = 0; i < depth; ++i) std::fputc('\t', out);
}

void dump_document(yaml_document_t *doc, FILE *out) {
  yaml_node_t *root = yaml_document_get_root_node(doc);
  if (root == nullptr) return;
  const auto count = static_cast<size_t>(doc->nodes.top - doc->nodes.start);
  std::vector<bool> expanded(count + 1, false);  // collections already printed
  const std::vector<bool> secret = secret_nodes(doc);
  const auto slot_of = [&](const yaml_node_t *n) { return static_cast<size_t>(n - doc->nodes.start) + 1; };

  struct Frame {
    yaml_node_t *node;
    size_t depth;
    size_t next;  // next item or pair of a collection
    bool masked;  // under a secret key: scalars and keys print as stars
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0, 0, secret[slot_of(root)]});
  while (!stack.empty()) {
    Frame &f = stack.back();
    yaml_node_t *node = f.node;
    bool done = true;
    if (node->type == YAML_SCALAR_NODE) {
      indent(out, f.depth);
      if (f.masked) {
        std::fputs("\"********\"", out);
      } else {
        std::fputc('"', out);
        std::fwrite(node->data.scalar.value, 1, node->data.scalar.length, out);
        std::fputc('"', out);
      }
    } else {
      const size_t slot = slot_of(node);
      if (f.next == 0 && expanded[slot]) {
        // A collection reached again through an alias (possibly a cycle).
        indent(out, f.depth);
        std::fputs("*alias", out);
      } else if (f.next == 0 && f.depth >= kMaxDumpDepth) {
        // Indentation grows with depth; a pathological nesting would print
        // quadratically many tabs.
        indent(out, f.depth);
        std::fputs("...", out);
      } else {
        expanded[slot] = true;
        const size_t n = collection_size(node);
        if (f.next < n) {
          yaml_node_t *child = nullptr;
          indent(out, f.depth);
          if (node->type == YAML_SEQUENCE_NODE) {
            std::fprintf(out, "[%zu]\n", f.next);
            child = yaml_document_get_node(doc, node->data.sequence.items.start[f.next]);
          } else {
            const yaml_node_pair_t &pair = node->data.mapping.pairs.start[f.next];
            const yaml_node_t *key = yaml_document_get_node(doc, pair.key);
            if (f.masked)
              std::fputs("********", out);
            else if (key != nullptr && key->type == YAML_SCALAR_NODE)
              std::fwrite(key->data.scalar.value, 1, key->data.scalar.length, out);
            std::fputs(":\n", out);
            child = yaml_document_get_node(doc, pair.value);
          }
          const bool masked = f.masked || (child != nullptr && secret[slot_of(child)]);
          const size_t depth = f.depth + 1;
          ++f.next;
          done = false;
          if (child != nullptr)
            stack.push_back({child, depth, 0, masked});  // invalidates f
          else
            std::fputc('\n', out);
        }
      }
    }
    if (done) {
      stack.pop_back();
      if (!stack.empty()) std::fputc('\n', out);
    }
  }
}

}  // namespace

extern "C" {

yconfig *yconfig_create(const char *file_path) {
  return yconfig_create_w_error(file_path, nullptr);
}

yconfig *yconfig_create_w_error(const char *file_path, yconfig_error *error) {
  if (error != nullptr) *error = yconfig_error{};
  if (file_path == nullptr) {
    errno = 1;
    return nullptr;
  }
  std::unique_ptr<FILE, FileCloser> file(std::fopen(file_path, "rb"));
  if (!file) {
    errno = 1;
    return nullptr;
  }
  // The text is read whole: loading passes over it twice.
  std::string content;
  if (!read_all(file.get(), content)) {
    errno = 1;
    return nullptr;
  }
  yconfig *tree = load_text(content.data(), content.size(), error);
  if (tree != nullptr) {
    std::strncpy(tree->path, file_path, 254);
    tree->path[254] = '\0';
  }
  return tree;
}

yconfig *yconfig_create_from_yaml(const char *text, size_t length) {
  if (text == nullptr) {
    if (length != 0) {
      errno = 3;
      return nullptr;
    }
    text = "";
  }
  return load_text(text, length, nullptr);
}

void yconfig_destroy(yconfig *tree) {
  if (tree == nullptr) return;
  if (tree->watch != nullptr && yconfig_watch != nullptr) yconfig_watch(tree, nullptr, nullptr);
  free_document(tree->document);
  pthread_mutex_destroy(&tree->lock);
  std::free(tree);
}

const char *yconfig_get(const yconfig *tree, const char *path) {
  return korvo::yconfig_detail::find_scalar(tree, path);
}

int32_t yconfig_type(const yconfig *tree, const char *path) {
  const yaml_node_t *node = find_node(tree, path);
  if (node == nullptr) return YCONFIG_TYPE_NONE;
  switch (node->type) {
    case YAML_SEQUENCE_NODE:
      return YCONFIG_TYPE_SEQUENCE;
    case YAML_MAPPING_NODE:
      return YCONFIG_TYPE_MAPPING;
    case YAML_SCALAR_NODE:
      break;
    default:
      return YCONFIG_TYPE_NONE;
  }
  if (node->tag == nullptr) return YCONFIG_TYPE_NONE;
  static constexpr struct {
    const char *tag;
    int32_t kind;
  } kTags[] = {
      {YAML_BOOL_TAG, YCONFIG_TYPE_BOOL},
      {YAML_STR_TAG, YCONFIG_TYPE_STR},
      {YAML_INT_TAG, YCONFIG_TYPE_INT},
      {YAML_FLOAT_TAG, YCONFIG_TYPE_FLOAT},
      {YAML_TIMESTAMP_TAG, YCONFIG_TYPE_TIMESTAMP},
      {"tag:yaml.org,2002:binary", YCONFIG_TYPE_BINARY},
  };
  const char *tag = reinterpret_cast<const char *>(node->tag);
  for (const auto &t : kTags)
    if (std::strcmp(tag, t.tag) == 0) return t.kind;
  return YCONFIG_TYPE_NONE;
}

const char *yconfig_key(const yconfig *tree, const char *path, int32_t i) {
  const yaml_node_t *node = find_node(tree, path);
  if (node == nullptr || node->type != YAML_MAPPING_NODE || i < 0) return nullptr;
  const auto n = node->data.mapping.pairs.top - node->data.mapping.pairs.start;
  if (i >= n) return nullptr;
  const yaml_node_t *key = yaml_document_get_node(tree->document, node->data.mapping.pairs.start[i].key);
  if (key == nullptr || key->type != YAML_SCALAR_NODE) return nullptr;
  return reinterpret_cast<const char *>(key->data.scalar.value);
}

int32_t yconfig_length(const yconfig *tree, const char *path) {
  const yaml_node_t *node = find_node(tree, path);
  if (node == nullptr || (node->type != YAML_SEQUENCE_NODE && node->type != YAML_MAPPING_NODE)) return -1;
  return static_cast<int32_t>(collection_size(node));
}

bool yconfig_set(yconfig *tree, const char *path, const char *text) {
  if (text == nullptr) return false;
  yaml_node_t *node = find_node(tree, path);
  if (node == nullptr || node->type != YAML_SCALAR_NODE) return false;
  const size_t length = std::strlen(text);
  // libyaml releases scalar texts with free().
  auto *copy = static_cast<yaml_char_t *>(std::malloc(length + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, text, length + 1);
  std::free(node->data.scalar.value);
  node->data.scalar.value = copy;
  node->data.scalar.length = length;
  return true;
}

bool yconfig_write(yconfig *tree, FILE *stream) {
  if (tree == nullptr || stream == nullptr || tree->document == nullptr) return false;
  // The depth walk allocates its stack; short of memory nothing is written.
  if (korvo::guard<size_t>(SIZE_MAX, [&] { return document_depth(tree->document); }) > kMaxDepth) return false;
  yaml_emitter_t emitter;
  if (yaml_emitter_initialize(&emitter) == 0) return false;
  yaml_emitter_set_output_file(&emitter, stream);
  // The emitter destroys the document whether or not it succeeds.
  int ok = yaml_emitter_dump(&emitter, tree->document);
  std::free(tree->document);
  tree->document = nullptr;
  if (ok != 0) ok = yaml_emitter_close(&emitter);
  yaml_emitter_delete(&emitter);
  return ok != 0;
}

void yconfig_dump(const yconfig *tree) {
  if (tree == nullptr || tree->document == nullptr) return;
  korvo::guard([&] { dump_document(tree->document, stdout); });
}

// Manual: the caller takes the lock here and releases it through yconfig_unlock.
void yconfig_lock(yconfig *tree) {
  if (tree != nullptr) pthread_mutex_lock(&tree->lock);
}

void yconfig_unlock(yconfig *tree) {
  if (tree != nullptr) pthread_mutex_unlock(&tree->lock);
}

}  // extern "C"
