// Lowercase hexadecimal text of bytes, high half first.
#pragma once

#include <cstddef>
#include <string>

namespace lanjian::server {

inline void append_hex(std::string& out, const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
}

}  // namespace lanjian::server
