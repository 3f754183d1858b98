// The dotted-path setter and the printer of the dump values.
#include "json_dump.h"

#include <string_view>

namespace korvo::json {

void set_path(Value &object, const char *dotted, Value value) {
  Value *at = &object;
  std::string_view rest(dotted);
  for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    at = &(*at)[std::string(rest.substr(0, dot))];
    rest.remove_prefix(dot + 1);
  }
  (*at)[std::string(rest)] = std::move(value);
}

std::string to_pretty(const Value &value) {
  // A text that is no valid UTF-8 (an entity name is the application's bytes)
  // is printed with replacement characters instead of throwing.
  return value.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvo::json
