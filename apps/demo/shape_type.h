// The demo's sample type: its description and the C structure it lays out to.
#pragma once

#include <cstdint>

// struct ShapeType { @key string<128> color; long x; long y; long shapesize; };
inline constexpr const char *kShapeType =
    "!a{(type=ShapeType,member=4,extensibility=APPENDABLE)"
    "'(name=color,maximum=128,key)i(name=x)i(name=y)i(name=shapesize)";

struct ShapeType {
  char *color;
  int32_t x;
  int32_t y;
  int32_t shapesize;
};
