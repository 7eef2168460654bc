// The window icon's PNG images, rendered from the logo at build time and linked into the
// executable (the generated icon_images.cpp).
#pragma once

#include <cstddef>

namespace lanjian::window::detail {

struct IconImage {
  int size;                    // width and height in pixels
  const unsigned char* begin;  // the PNG file's bytes
  const unsigned char* end;
};

extern const IconImage kIconImages[];
extern const std::size_t kIconImageCount;

}  // namespace lanjian::window::detail
