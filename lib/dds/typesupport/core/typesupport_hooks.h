// Hooks through which a higher layer supplies what the type support needs of
// the built-in XTypes types without the type support depending on that layer.
#pragma once

#include <korvodds/cdr.h>

// Installs the function that answers the description of
// DDS::XTypes::TypeInformation (or null, as before any install). With it a
// type support can allocate, clone and free the TypeInformation it keeps.
// Any thread may install; the last install wins.
void ts_set_type_information_meta_hook(const cdr_meta *(*hook)());
