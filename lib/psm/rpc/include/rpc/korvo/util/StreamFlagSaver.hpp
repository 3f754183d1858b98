// Helpers of the generated request-reply value classes: a guard that restores
// a stream's formatting, printing of values as numbers or texts, and
// comparison of library texts by content.
#pragma once

#include <cstdint>
#include <cstring>
#include <ios>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace korvo::util {

// Restores the stream's flags, precision, width and fill when it goes out of scope.
class StreamFlagSaver {
 public:
  explicit StreamFlagSaver(std::ios_base &stream)
      : stream_(stream), flags_(stream.flags()), precision_(stream.precision()), width_(stream.width()) {
    if (auto *ios = dynamic_cast<std::basic_ios<char> *>(&stream)) fill_ = ios->fill();
  }
  ~StreamFlagSaver() {
    stream_.flags(flags_);
    stream_.precision(precision_);
    stream_.width(width_);
    if (auto *ios = dynamic_cast<std::basic_ios<char> *>(&stream_)) ios->fill(fill_);
  }
  StreamFlagSaver(const StreamFlagSaver &) = delete;
  StreamFlagSaver &operator=(const StreamFlagSaver &) = delete;

 private:
  std::ios_base &stream_;
  std::ios_base::fmtflags flags_;
  std::streamsize precision_;
  std::streamsize width_;
  char fill_ = ' ';
};

// Texts compare by content; a null text equals only another null one.
inline bool same_text(const char *a, const char *b) {
  return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}
inline bool same_text(const uint16_t *a, const uint16_t *b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  for (; *a == *b; a++, b++)
    if (*a == 0) return true;
  return false;
}

// What operator<< prints for one value: one-byte numbers as numbers, texts
// (null as "null") and std::string as text, wide texts by their code units,
// containers element by element, the rest as they print.
template <typename T>
struct Printable {
  const T &value;
};
template <typename T>
Printable<T> printable(const T &value) {
  return Printable<T>{value};
}
template <typename T, typename = void>
struct is_range : std::false_type {};
template <typename T>
struct is_range<T, std::void_t<decltype(std::declval<const T &>().begin()), decltype(std::declval<const T &>().end())>>
    : std::true_type {};

template <typename T>
std::ostream &operator<<(std::ostream &o, const Printable<T> &p) {
  if constexpr (std::is_same_v<T, char *> || std::is_same_v<T, const char *>) {
    return o << (p.value != nullptr ? p.value : "null");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return o << p.value;
  } else if constexpr (std::is_same_v<T, uint16_t *> || std::is_same_v<T, const uint16_t *>) {
    if (p.value == nullptr) return o << "null";
    for (const uint16_t *c = p.value; *c != 0; c++) o << (*c < 128 ? static_cast<char>(*c) : '?');
    return o;
  } else if constexpr (is_range<T>::value) {
    o << "[";
    for (const auto &e : p.value) o << printable(e) << " ";
    return o << "]";
  } else if constexpr (std::is_enum_v<T>) {
    return o << static_cast<long long>(p.value);
  } else if constexpr (std::is_integral_v<T> && sizeof(T) == 1) {
    return o << static_cast<int>(p.value);
  } else {
    return o << p.value;
  }
}

}  // namespace korvo::util
