// Internal helpers shared by the YAML tree's sources: node lookup by slash path.
// Not part of the public interface.
#pragma once

#include <yaml.h>

#include <korvodds/yconfig.h>

namespace korvo::yconfig_detail {

// The node at `path`, or null when the path does not resolve (see yconfig.h).
yaml_node_t *find_node(const yconfig *tree, const char *path);

// The scalar text at `path`, or null when there is no scalar there.
const char *find_scalar(const yconfig *tree, const char *path);

}  // namespace korvo::yconfig_detail
