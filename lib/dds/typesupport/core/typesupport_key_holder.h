// Key holders filled from whole samples, for the writers' and readers'
// get-key-value calls and the type support itself.
#pragma once

#include <korvodds/typesupport.h>

// Copies every key member of a sample into key_holder (a plain sample); the
// holder's other members are neither written nor given memory.
void TypeSupport_extract_key_holder(const dds_TypeSupport *self, const void *sample, void *key_holder);
