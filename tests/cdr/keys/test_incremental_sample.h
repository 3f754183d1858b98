// The sample both incremental decoders are fed in pieces: a value, a text, a
// short sequence and a double, so that cuts fall inside each of them.
#pragma once

#include <korvodds/cdr_sequence.h>

#include <cstdint>
#include <string>

namespace korvo::cdr::test {

struct PiecesSample {
  int32_t a;
  char *s;
  cdr_sequence *q;
  double d;
};

// Its type, in the extensibility the test wants ("", ",appendable", ...).
inline std::string pieces_type(const char *extensibility) {
  return std::string("!a{(type=P,member=4") + extensibility + ")i(name=a)'(name=s)<(name=q)s()d(name=d)";
}

inline char kPiecesText[] = "a text that straddles pieces";
inline int16_t kPiecesShorts[] = {-1, 2, 300};
inline cdr_sequence kPiecesSeq = {kPiecesShorts, 3, 3, 2, nullptr, nullptr};
inline const PiecesSample kPiecesSample{0x01020304, kPiecesText, &kPiecesSeq, 2.5};

}  // namespace korvo::cdr::test
