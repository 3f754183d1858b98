// The metastring of a structure or union defined in a DDS-XML `types`
// library: the type with every type it uses written out in full where it is
// used, so that the text stands alone and describes the same type as the
// same definition written in IDL (extensibility, member ids, keys, optional
// and must-understand members, bounds, bases, typedefs, enumerations,
// bitmasks and unions over any integer, boolean, enumeration or bitmask).
#pragma once

#include "xml_tree.h"

// The metastring ("!a...") of the structure or union `type_name` names
// ("M::S", "M:S" and "::M::S" alike: pieces are found from `types` down,
// whatever their tag), a new text the caller frees with free(); null after a
// log line when a name or a type cannot be resolved, the type is of another
// kind, or the text would be larger than XML2CDR_MAX_TEXT.
char *xml2cdr_convert(const XmlElement *types, const char *type_name);

// Largest metastring made (types used many times are expanded each time).
inline constexpr size_t XML2CDR_MAX_TEXT = 1u << 20;
