// The element records of the owning sequences (properties, binary
// properties, tags) are freed one way everywhere: what a reader allocated
// for an entry it then could not append goes the way the sequence would
// free it.
#pragma once

#include <korvodds/dcps_seq.h>

// Each frees the record and everything it points to; null is ignored.
void seq_release_property(dds_Property_t *p);
void seq_release_binary_property(dds_BinaryProperty_t *p);
void seq_release_tag(dds_Tag *t);
