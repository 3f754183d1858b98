// Copying a text into an entity's fixed-size text field (names, filters,
// identifiers): cut to fit and always terminated, whatever the source's length;
// and the text that names what a security refusal looked at.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <korvodds/dcps_seq.h>

namespace korvo::dcps {

// Copy `source` (null: the empty text) into `destination` of `size` bytes.
inline void copy_text(char *destination, size_t size, const char *source) {
  if (size == 0) return;
  const size_t n = source != nullptr ? strnlen(source, size - 1) : 0;
  std::memcpy(destination, source, n);
  destination[n] = '\0';
}

// "partitions [a, b], data tags [name=value]": what the security plug-in
// judges a local endpoint by, for the line that says why it was refused.
inline std::string permission_text(const dds_StringSeq *partitions, const dds_TagSeq *tags) {
  std::string text = "partitions [";
  for (uint32_t i = 0; i < dds_StringSeq_length(partitions); ++i) {
    const char *name = dds_StringSeq_get(partitions, i);
    text += (i != 0 ? ", " : "") + std::string(name != nullptr ? name : "");
  }
  text += "], data tags [";
  for (uint32_t i = 0; i < dds_TagSeq_length(tags); ++i) {
    const dds_Tag *tag = dds_TagSeq_get(tags, i);
    if (tag == nullptr) continue;
    text += (i != 0 ? ", " : "") + std::string(tag->name != nullptr ? tag->name : "") + "=" +
            (tag->value != nullptr ? tag->value : "");
  }
  return text + "]";
}

}  // namespace korvo::dcps
