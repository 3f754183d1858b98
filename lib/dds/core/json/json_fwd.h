// The name of the dumps' JSON value, without the JSON library itself: headers
// declare their dump functions with it, and only the code that builds or
// prints a dump includes json_dump.h (the library is slow to compile).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace korvo::json {

// Members keep the order they were set in, as the dumps list them.
using Value = nlohmann::ordered_json;

}  // namespace korvo::json
