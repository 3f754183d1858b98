// The validator's value checks: identifiers, names, references, integers,
// booleans, type-kind words, base64 data and durations.

#include <cerrno>
#include <cstdlib>
#include <string>

#include <korvodds/arch.h>

#include "validator_internal.h"

namespace {

// Answers yes or no for one piece of XML text, in two layers. The text checks take a plain string,
// refuse null or empty through a shared helper, then scan it byte by byte or compare it with a
// word list. The element checks read the text of a node or of its children and report a failure
// against that element. Nothing is kept between calls, and only the bounded number reader hands a
// converted value back. Scans use unsigned char, so non-ASCII UTF-8 bytes fall outside the letter
// and digit ranges.
bool is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The common start of every text check: present and not empty.
bool text_present(const char *txt) {
  if (txt == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: txt");
    return false;
  }
  if (txt[0] == '\0') {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Value required: txt");
    return false;
  }
  return true;
}

// The logged number is the caller's own check number, telling which rule of that function failed;
// it is not the C library's errno. The false result lets a caller log and reject in one statement.
bool format_error(int code) {
  VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Invalid format: txt (errno: %d)", code);
  return false;
}

bool fail(const XmlElement *e, const char *message) {
  Validator_print_error(e, message);
  return false;
}

}  // namespace

bool Validator_validate_txt_identifier_name(const char *txt) {
  if (!text_present(txt)) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(txt);
  // Refused before the loop, because the loop accepts digits and underscores at any position.
  if (is_digit(p[0]) || p[0] == '_') return format_error(1);
  int colons = 0;
  for (; *p != '\0'; ++p) {
    if (is_letter(*p) || is_digit(*p) || *p == '_') {
      // `colons` is the length of the current colon run, and a name character may follow a run of
      // none or two. "a::b" passes, "a:b" stops at b with code 2, and "a:::b" stops at the third
      // colon with code 3.
      if (colons == 1) return format_error(2);
      colons = 0;
    } else if (*p == ':') {
      if (++colons == 3) return format_error(3);
    } else {
      return format_error(4);
    }
  }
  // The loop judges a single colon only when a name character follows it, so one at the very end
  // ("a:") has to be caught here.
  if (colons == 1) return format_error(5);
  return true;
}

bool Validator_validate_txt_element_name(const char *txt) {
  if (!text_present(txt)) return false;
  for (const auto *p = reinterpret_cast<const unsigned char *>(txt); *p != '\0'; ++p)
    if (!is_letter(*p) && !is_digit(*p) && *p != '_' && *p != '.') return false;
  return true;
}

bool Validator_validate_txt_element_name_reference(const char *txt) {
  if (!text_present(txt)) return false;
  const size_t length = std::strlen(txt);
  if (txt[length - 1] == ':') return format_error(1);
  int colons = 0;
  for (const auto *p = reinterpret_cast<const unsigned char *>(txt); *p != '\0'; ++p) {
    if (is_letter(*p) || is_digit(*p) || *p == '_' || *p == '.') {
      if (colons == 1) return format_error(2);
    } else if (*p == ':') {
      if (++colons == 3) return format_error(3);
    }
  }
  return true;
}

bool Validator_validate_txt_positive_integer(const char *txt) {
  if (!text_present(txt)) return false;
  const char *p = txt[0] == '+' ? txt + 1 : txt;
  // A sign with no digits is not a number.
  if (*p == '\0') return false;
  bool nonzero = false;
  for (; *p != '\0'; ++p) {
    if (!is_digit(static_cast<unsigned char>(*p))) return false;
    // The value is never computed, so a long digit string cannot overflow here, but passing does
    // not mean it fits an integer type. One digit other than 0 makes it positive: "+007" passes,
    // "000" does not.
    nonzero = nonzero || *p != '0';
  }
  return nonzero;
}

bool Validator_validate_txt_nonnegative_integer(const char *txt) {
  if (!text_present(txt)) return false;
  for (const char *p = txt[0] == '+' ? txt + 1 : txt; *p != '\0'; ++p)
    if (!is_digit(static_cast<unsigned char>(*p))) return false;
  return true;
}

bool Validator_validate_txt_boolean(const char *txt) {
  if (!text_present(txt)) return false;
  return text_is(txt, "true") || text_is(txt, "false") || text_is(txt, "1") || text_is(txt, "0");
}

bool Validator_validate_txt_all_type_kind(const char *txt) {
  static constexpr const char *kWords[] = {"boolean",  "byte",   "int8",         "uint8",  "int16",   "uint16",
                                           "int32",    "uint32", "int64",        "uint64", "float32", "float64",
                                           "float128", "char8",  "char16",       "string", "wstring", "nonBasic",
                                           "char",     "long",   "unsignedLong", "double"};
  if (!text_present(txt)) return false;
  for (const char *w : kWords)
    if (text_is(txt, w)) return true;
  return false;
}

bool Validator_number_at_most(const char *txt, uint64_t max, uint64_t *value) {
  // Cleared first, since an ERANGE left by an earlier call would make a good number look out of
  // range. `*value` is written only on success.
  errno = 0;
  const uint64_t v = arch_strtoull(txt, nullptr, 0);
  if (errno == ERANGE || v > max) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Invalid value: out of range");
    return false;
  }
  *value = v;
  return true;
}

bool Validator_validate_value_boolean(const XmlElement *node) {
  if (node == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: node");
    return false;
  }
  const char *text = xml_text(node);
  if (text[0] == '\0') return fail(node, "Value required");
  if (!Validator_validate_txt_boolean(text)) return fail(node, "Invalid boolean value");
  return true;
}

bool Validator_validate_value_base64(const XmlElement *node) {
  if (node == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: node");
    return false;
  }
  std::string copy;
  // Whitespace may appear anywhere in the data, so the later checks work on a copy without it. An
  // empty text gives an empty copy, which passes.
  for (const auto *p = reinterpret_cast<const unsigned char *>(xml_text(node)); *p != '\0'; ++p)
    if (!is_space(*p)) copy.push_back(static_cast<char>(*p));
  if (copy.size() % 4 != 0) return fail(node, "the number of non-whitespace charaters must be divisible by 4");
  int equals = 0;
  for (char ch : copy) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      if (++equals == 3) return fail(node, "more than 2 equals signs are not permitted");
    } else if (!is_letter(c) && !is_digit(c) && c != '+' && c != '/') {
      return fail(node, "invalid character");
    } else if (equals > 0) {
      return fail(node, "equals signs can only appear at the end of the value");
    }
  }
  // With one '=', the last character carries four data bits and two spare bits that must be zero,
  // which leaves the 16 characters listed: "QUI=" passes, "QUJ=" fails. The index is in range
  // because the length is a multiple of 4 and not 0.
  if (equals == 1 && std::strchr("AEIMQUYcgkosw048", copy[copy.size() - 2]) == nullptr)
    return fail(node, "invalid value");
  // With two '=', four bits are spare, so only four characters remain: "QQ==" passes, "QR=="
  // fails.
  if (equals == 2 && std::strchr("AQgw", copy[copy.size() - 3]) == nullptr) return fail(node, "invalid value");
  return true;
}

bool Validator_validate_value_duration(const XmlElement *node) {
  if (node == nullptr) {
    VALIDATOR_LOG(GLOG_LEVEL_ERROR, "XML/Validator Null pointer: node");
    return false;
  }
  struct Part {
    const char *tag, *word, *closing;
  };
  static constexpr Part kParts[] = {{"sec", "DURATION_INFINITE_SEC", "invalid sec value"},
                                    {"nanosec", "DURATION_INFINITE_NSEC", "invalid nanosec value"}};
  for (const Part &part : kParts) {
    const XmlElement *c = xml_child(node, part.tag);
    // Both parts are optional; a duration with neither child passes.
    if (c == nullptr) continue;
    const char *text = xml_text(c);
    if (text[0] == '\0') {
      Validator_print_error(c, "Value required");
      return fail(node, part.closing);
    }
    // The part's own word is accepted only in that part, while DURATION_INFINITY is accepted in
    // both. A failure is reported twice, on the child and then on the duration.
    if (!text_is(text, "DURATION_INFINITY") && !text_is(text, part.word) &&
        !Validator_validate_txt_nonnegative_integer(text)) {
      Validator_print_error(c, "Invalid non-negative integer value");
      return fail(node, part.closing);
    }
  }
  return true;
}
