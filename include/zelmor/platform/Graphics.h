// Colours and images as plain values, for a host that draws them with its own toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zelmor/ZelmorExport.h"

namespace zlm::platform {

// Red, green, blue and alpha, each from 0 to 1.
struct ZELMOR_EXPORT Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const Color&) const = default;
};

// A size in points.
struct ZELMOR_EXPORT Size {
  double width = 0;
  double height = 0;

  bool operator==(const Size&) const = default;
};

// A bitmap image: `size` points drawn at `scale` pixels per point, so pixelWidth and pixelHeight
// are the point sizes times the scale, rounded up. `pixels` holds pixelHeight rows of pixelWidth
// pixels, top row first, each pixel four bytes red, green, blue, alpha (0 to 255, alpha not
// premultiplied).
struct ZELMOR_EXPORT Image {
  Size size;
  double scale = 1;
  size_t pixelWidth = 0;
  size_t pixelHeight = 0;
  std::vector<uint8_t> pixels;
};

}  // namespace zlm::platform
