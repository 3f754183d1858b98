// Start-up of the built-in type supports: the hooks that let the type-support
// and wire layers reach the TypeInformation type, and a view of what exists.
#pragma once

#include <cstddef>

namespace korvo::builtin {

// Installs the TypeInformation hooks of the type-support layer (description
// for cloning and freeing the TypeInformation a type support keeps) and of
// the wire layer (PID_TYPE_INFORMATION), then builds the TypeInformation
// type support and its closure. Library start-up calls it once, under its
// start-up lock; calling it again is harmless. False when the support cannot
// be built (the hooks stay installed and answer null until it can).
bool builtin_types_init();

// How many built-in type supports have been created so far, and whether the
// unit of a flat name ("DDS_XTypes_TypeObject") has one. For tests and dumps.
size_t builtin_types_created_count();
bool builtin_types_created(const char *flat_name);
// The number of built-in units (created or not).
size_t builtin_types_unit_count();

}  // namespace korvo::builtin
