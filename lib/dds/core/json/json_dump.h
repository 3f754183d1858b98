// The JSON value tree of the dumps (objects set by dotted paths, arrays,
// texts, numbers, booleans) and its pretty printer, over nlohmann::json.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "json_fwd.h"

namespace korvo::json {

// Set `value` at `dotted` ("qos.entity_factory.x"), making the objects on the
// way: each dot is one level of nesting.
void set_path(Value &object, const char *dotted, Value value);

// Four-space indented text, as the dumps print it.
std::string to_pretty(const Value &value);

}  // namespace korvo::json
