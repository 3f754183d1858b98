// The DDS-XML document validator: the vocabulary of libraries, entities, QoS
// policies and types, and the values of their attributes and texts.
//
// A validation stops at its first error. The error is written to the library
// log as a chain of lines, innermost first: the detail at the element where it
// was found, then one context line per enclosing element ("Invalid qos
// definition", "Invalid datawriter definition", ...). Each line names the
// element's line counted from the root tag (line 1 is the root tag's line,
// whatever precedes it in the file).
#pragma once

#include <cstdint>

#include "xml_tree.h"

// True when the document whose root is `root` is valid. A root that is not
// `dds` writes "Validator: <dds> not found" to standard output only.
bool Validator_validate(const XmlElement *root);

// Writes one error line at `element` (counted from the root tag), or the
// fatal line for an absent element.
void Validator_print_error(const XmlElement *element, const char *message);
// The element's line counted from the root tag; UINT32_MAX (after a log line)
// for an absent element.
uint32_t Validator_get_line_number(const XmlElement *element);
