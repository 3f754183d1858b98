// The demo grows with the library. Until participants, writers and readers
// exist, it walks one sample through the parts that stand, using only the
// public interface of libkorvodds: a type description is parsed and laid out,
// its normalised text is hashed into the type hash, a sample is filled through
// the field accessors, its key hash is computed, and it is encoded as XCDR1 and
// XCDR2, decoded again and compared.
#include <korvodds/cdr.h>
#include <korvodds/cdr_access.h>
#include <korvodds/cdr_sample.h>
#include <korvodds/glog.h>
#include <korvodds/md5.h>
#include <korvodds/xcdr.h>
#include <korvodds/xcdr_key.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shape_type.h"

namespace {

void print_hex(const char *label, const uint8_t *bytes, size_t n) {
  std::printf("%s (%zu bytes):", label, n);
  for (size_t i = 0; i < n; ++i) std::printf("%s%02x", i % 16 == 0 ? "\n    " : " ", bytes[i]);
  std::printf("\n");
}

bool round_trip(const cdr_meta *meta, const void *sample, uint32_t version) {
  std::vector<uint8_t> buffer(static_cast<size_t>(xcdr_get_buffer_size_w_version(meta, sample, true, version)));
  int64_t n = xcdr_serialize_w_version(meta, sample, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                       XCDR_LITTLE_ENDIAN, version);
  if (n < 0) {
    std::printf("XCDR%u encoding failed: %s\n", version, retcode_to_str(static_cast<int32_t>(n)));
    return false;
  }
  char label[32];
  std::snprintf(label, sizeof label, "XCDR%u little endian", version);
  print_hex(label, buffer.data(), static_cast<size_t>(n));

  void *decoded = nullptr;
  int32_t rc = xcdr_deserialize(meta, buffer.data(), static_cast<uint32_t>(n), &decoded);
  if (rc != 0) {
    std::printf("XCDR%u decoding failed: %s\n", version, retcode_to_str(rc));
    return false;
  }
  bool same = cdr_equals(meta, sample, decoded);
  const auto *shape = static_cast<const ShapeType *>(decoded);
  std::printf("    decoded: color=%s x=%d y=%d shapesize=%d -> %s\n", shape->color, shape->x, shape->y,
              shape->shapesize, same ? "equal to the original" : "DIFFERENT");
  cdr_free(meta, decoded);
  return same;
}

}  // namespace

int main() {
  glog_write(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_INFO, 0, nullptr, 0, "Demo starting");

  cdr_meta *meta = nullptr;
  int32_t records = cdr_create(&meta, kShapeType);
  if (records < 0 || cdr_init(meta) != 0) {
    std::printf("cannot build the type description (%d)\n", records);
    return 1;
  }
  char *normalised = cdr_to_string(meta);
  uint8_t hash[CRYPTO_MD5_DIGEST_LENGTH];
  crypto_md5_ctx md5;
  crypto_md5_init(&md5);
  crypto_md5_update(&md5, normalised, std::strlen(normalised));
  crypto_md5_final(hash, &md5);
  std::printf("type ShapeType: %d records, %u bytes in memory\n", records, cdr_data_size(meta));
  std::printf("normalised text: %s\n", normalised);
  print_hex("type hash (MD5 of the normalised text)", hash, sizeof hash);
  std::free(normalised);

  // Offsets come from the description and must match the C structure above.
  if (cdr_get_offset(meta, "x") != offsetof(ShapeType, x) ||
      cdr_get_offset(meta, "shapesize") != offsetof(ShapeType, shapesize)) {
    std::printf("layout does not match the C structure\n");
    return 1;
  }

  auto *shape = static_cast<ShapeType *>(cdr_alloc(meta));
  shape->color = strdup("BLUE");
  cdr_set_s32(meta, shape, static_cast<uint16_t>(cdr_get_index(meta, "x")), 37);
  cdr_set_s32(meta, shape, static_cast<uint16_t>(cdr_get_index(meta, "y")), 112);
  cdr_set_s32(meta, shape, static_cast<uint16_t>(cdr_get_index(meta, "shapesize")), 30);

  // The instance's key hash: the key members alone, XCDR2 big endian, padded
  // (or hashed with MD5 when longer than 16 bytes).
  uint8_t key_hash[XCDR_KEYHASH_LENGTH];
  if (xcdr_get_keyhash(meta, shape, false, key_hash) != 0) {
    std::printf("cannot compute the key hash\n");
    return 1;
  }
  print_hex("key hash of color=BLUE", key_hash, sizeof key_hash);

  bool ok = round_trip(meta, shape, 1) && round_trip(meta, shape, 2);

  cdr_free(meta, shape);
  cdr_free_meta(meta);
  glog_write(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_INFO, 0, nullptr, 0, "Demo %s", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}
