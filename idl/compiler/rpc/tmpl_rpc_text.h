/* What the request-reply renderers share: walking front-end lists, texts of
 * front-end strings, and the first fault of a run with its file and line. */
#pragma once

#include <string>

#include "idl_node.h"
#include "idlstring.h"

namespace korvo::rpc_gen {

template <typename T, typename Fn>
void for_each(const pn_linkedlist *list, Fn &&fn) {
  if (list == nullptr) return;
  for (const pn_linkedlist_node *n = list->head; n != nullptr; n = n->next) fn(static_cast<T *>(n->element));
}

inline std::string str(const idl_string &s) {
  return std::string(s.data != nullptr ? s.data : "", s.data != nullptr ? s.len : 0);
}

inline std::string take(idl_string s) {
  std::string r = str(s);
  idl_string_free(&s);
  return r;
}

/* Keeps the first fault in `message` as "file:line: what"; later ones are
 * dropped. Nodes without a position of their own (operations of older trees,
 * parameters, members) take their enclosing definition's. */
inline void fault(std::string *message, const idl_node *where, const std::string &what) {
  if (!message->empty()) return;
  while (where->source_line == 0 && where->parent != nullptr && where->parent->kind != NODE_ROOT) where = where->parent;
  std::string file = str(where->source_file);
  *message = (file.empty() ? std::string("<input>") : file) + ":" + std::to_string(where->source_line) + ": " + what;
}

enum class Direction { In, Out, InOut };

/* The direction of an operation's parameter; the keyword may be followed by
 * any blanks. */
inline Direction direction_of(const idl_node *param) {
  std::string d = str(param->u.parameter.direction);
  size_t b = d.find_first_not_of(" \t\r\n");
  d = b == std::string::npos ? std::string() : d.substr(b);
  if (d.compare(0, 5, "inout") == 0) return Direction::InOut;
  if (d.compare(0, 3, "out") == 0) return Direction::Out;
  return Direction::In;
}

}  // namespace korvo::rpc_gen
