// The library's own way to a dynamic type support: from a laid-out type
// description, through a builder and a type that live only for the call.
#pragma once

#include <korvodds/cdr.h>
#include <korvodds/dynamictypesupport.h>

// The step at which a creation from a description stopped.
enum class DynamicSupportFailure { kNone, kBuilder, kType, kSupport };

// A support for the type `meta` describes (its root record names the type),
// or null with the failed step in *failure (logged by the step that failed
// where it logs). The builder and the type made on the way are deleted
// before the call returns: the support holds its own clone, so repeated
// creations leave the builder factory's lists as they were.
dds_DynamicTypeSupport *DynamicTypeSupport_create_from_meta(const cdr_meta *meta, DynamicSupportFailure *failure);
