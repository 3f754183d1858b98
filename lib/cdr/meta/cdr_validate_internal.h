// The check every description passes before it is laid out: the codecs, the
// dumpers and the sample code trust what it lets through.
#pragma once

#include <korvodds/cdr.h>

namespace korvo::cdr_detail {

// Whether the description rooted at `meta` (record 0 of its array) is one the
// layout, codecs, dumpers and sample code can handle: a consistent record tree,
// known kinds, no pointer or key flag on the type itself, enumerations and
// bitmasks with enumerators (or linked to a type that has them), and unions
// with a discriminator of a scalar kind. Linked types and bases are checked
// when they are laid out. Logs the first fault at warning level.
bool validate_description(const cdr_meta *meta);

}  // namespace korvo::cdr_detail
