// The two sample types of Cyclone DDS's ddsperf that the interoperability
// tests exchange, as our type descriptions and the C structures they lay out
// to. The names carry no module: ddsperf registers them that way.
#pragma once

#include <korvodds/cdr_sequence.h>

#include <cstdint>

// struct KeyedSeq { unsigned long seq; @key unsigned long keyval; sequence<octet> baggage; };
inline constexpr const char *kKeyedSeqType =
    "!a{(type=KeyedSeq,member=3)I(name=seq)I(name=keyval,key)<(name=baggage)B()";

// struct OneULong { unsigned long seq; };
inline constexpr const char *kOneULongType = "!a{(type=OneULong,member=1)I(name=seq)";

struct KeyedSeq {
  uint32_t seq;
  uint32_t keyval;
  cdr_sequence *baggage;
};

struct OneULong {
  uint32_t seq;
};
