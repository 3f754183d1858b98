// The supports of the built-in string and bytes types (korvodds/xtypes.h).
#pragma once

// Deletes the four supports made so far, when the participant factory goes:
// a later use makes them again, so nothing of them outlives the factory.
void builtin_string_types_release();
