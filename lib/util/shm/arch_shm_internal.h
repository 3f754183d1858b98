// Segment operations with the huge-page directory as a parameter, so that the
// fallback paths can be driven from tests without a huge-page file system.
#pragma once

#include <korvodds/arch_shm.h>

#include <string_view>

namespace korvo::shm {

// Where huge-page files live; a segment's file is this prefix + its name.
inline constexpr std::string_view kHugePageDir = "/dev/hugepages";
// Room for a formatted segment path, terminating zero included.
inline constexpr std::size_t kPathCapacity = 128;

// Whether `name` is usable as a segment name: "/" and 1 to 62 further
// characters within the 64-character field, none of them "/", and not "/." or
// "/.." (the name is appended to a directory).
bool valid_name(const char *name);

bool open_segment(arch_shm *shm, std::string_view huge_dir);
bool connect_segment(arch_shm *shm, std::string_view huge_dir);
bool is_connectable(const char *name, std::string_view huge_dir);
// `remove`: the creator's close, which also deletes the segment.
void close_segment(arch_shm *shm, std::string_view huge_dir, bool remove);

}  // namespace korvo::shm
