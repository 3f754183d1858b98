// The identity of one request: the GUID of the requesting client's reply
// reader and the client's number for the request. It travels with the
// request and comes back with its reply (the related sample identity of the
// written samples), which is how a client tells its replies apart.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace korvo {
namespace rpc {

class SampleIdentity {
 public:
  SampleIdentity() = default;
  SampleIdentity(const uint8_t (&guid_prefix)[12], uint32_t entity_id, int64_t sequence_number)
      : entity_id_(entity_id), sequence_number_(sequence_number) {
    std::memcpy(guid_prefix_.data(), guid_prefix, guid_prefix_.size());
  }

  const std::array<uint8_t, 12> &guid_prefix() const noexcept { return guid_prefix_; }
  uint32_t entity_id() const noexcept { return entity_id_; }
  int64_t sequence_number() const noexcept { return sequence_number_; }

  // Same requester: the GUID alone, whatever the number.
  bool same_source(const SampleIdentity &other) const noexcept {
    return guid_prefix_ == other.guid_prefix_ && entity_id_ == other.entity_id_;
  }
  bool operator==(const SampleIdentity &other) const noexcept {
    return same_source(other) && sequence_number_ == other.sequence_number_;
  }
  bool operator!=(const SampleIdentity &other) const noexcept { return !operator==(other); }

 private:
  std::array<uint8_t, 12> guid_prefix_{};
  uint32_t entity_id_ = 0;
  int64_t sequence_number_ = 0;
};

}  // namespace rpc
}  // namespace korvo
