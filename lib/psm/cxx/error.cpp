// The binding's one exception type, built into the shared library itself so
// that its type information is the one every program catches.
#include <korvodds/dds.hpp>

namespace dds::core {

Error::Error(dds_ReturnCode_t code, const char *doing)
    : code_(code), what_(std::string(doing) + ": " + dds_ReturnCode_to_string(code)) {}

const char *Error::what() const noexcept {
  return what_.c_str();
}

}  // namespace dds::core
