/*
 * Checks and converts the values of a request: names, passwords, dates, keys and the fields of a
 * JSON body. The valid_ functions only answer yes or no, while the field readers end in refuse,
 * which throws a Refusal with status 400 and a message naming the field. Nothing here keeps state,
 * so the functions can be called in any order. Text is taken as UTF-8, and its length is counted
 * in bytes, characters or UTF-16 units depending on the function.
 */
#include "fields.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "limits.hpp"
#include "service.hpp"

namespace lanjian::cloud {

using nlohmann::json;

bool valid_name(std::string_view n) {
  if (n.size() < limits::kNameMin || n.size() > limits::kNameMax) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

// Being noreturn, it lets the readers below use a value right after their check and lets id_field
// end without a return.
[[noreturn]] void refuse(int status, std::string message) {
  throw Refusal{status, std::move(message)};
}

std::string field_error(const char* field) {
  return std::string("请求格式错误：字段 ") + field + " 缺失或类型不对";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts the bytes that start a character, skipping continuation bytes (10xxxxxx): "中a" has 4
// bytes and 2 characters.
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // A lead byte from 0xF0 up starts a four-byte sequence, which takes a surrogate pair in
    // UTF-16; "a中😀" gives 1 + 1 + 2 = 4.
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

namespace {

// Decodes the code point starting at s[i]; sets `len` to its bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask strips the length bits of the lead byte. For "中" (E4 B8 AD) len is 3, the mask 0x0F
  // leaves 4, and the two following bytes bring it to 0x4E2D.
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The blanks the page's own trimming removes.
bool is_blank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t start = 0, len = 0;
  while (start < s.size() && is_blank(decode_at(s, start, len))) start += len;
  std::size_t end = start;
  // Scans forward, since a blank may take several bytes, and moves end past each character that is
  // not blank. decode_at sets len in the body before the step uses it. Text of blanks only leaves
  // end at start and gives "".
  for (std::size_t i = start; i < s.size(); i += len)
    if (!is_blank(decode_at(s, i, len))) end = i + len;
  return std::string(s.substr(start, end - start));
}

bool valid_password(std::string_view p) {
  auto n = utf16_length(p);
  return n >= limits::kPasswordMin && n <= limits::kPasswordMax;
}

// Folds ASCII letters only, which covers whatever valid_name accepts: "Li-Ming" and "li-ming"
// share a key.
std::string name_key(std::string_view n) {
  std::string k(n);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

bool is_digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  if (!is_digits(d.substr(0, 4), 4, 4) || !is_digits(d.substr(5, 2), 2, 2) ||
      !is_digits(d.substr(8, 2), 2, 2)) {
    return false;
  }
  // The digit checks above mean that stoi cannot throw here.
  int y = std::stoi(std::string(d.substr(0, 4)));
  int m = std::stoi(std::string(d.substr(5, 2)));
  int day = std::stoi(std::string(d.substr(8, 2)));
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gains its day in 2024 and 2000 but not in 1900, which divides by 100 and not by 400.
  return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Splits at the first dash, so "12-3" passes, "1-2-3" fails on its second part "2-3", and "-5"
// fails on its empty first part.
bool valid_word_key(std::string_view k) {
  auto dash = k.find('-');
  if (dash == std::string_view::npos) return false;
  return is_digits(k.substr(0, dash), 1, limits::kMaxKeyDigits) &&
         is_digits(k.substr(dash + 1), 1, limits::kMaxKeyDigits);
}

// The reference points into body, which must outlive it. A body that is no object finds no field
// and is refused the same way.
const std::string& string_field(const json& body, const char* field) {
  auto it = body.find(field);
  if (it == body.end() || !it->is_string()) refuse(400, field_error(field));
  return it->get_ref<const std::string&>();
}

// A missing field and an explicit null both give nullptr; another type is still refused.
const std::string* optional_string(const json& body, const char* field) {
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return nullptr;
  if (!it->is_string()) refuse(400, field_error(field));
  return &it->get_ref<const std::string&>();
}

std::optional<std::int64_t> integer(const json& v, std::int64_t min, std::int64_t max) {
  std::int64_t n;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared while still unsigned, because a value above the signed range would turn negative in
    // the cast and be misjudged.
    if (u > static_cast<std::uint64_t>(max)) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max)) ||
        d != static_cast<double>(static_cast<std::int64_t>(d)))
      return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::int64_t id_field(const json& body, const char* field) {
  auto it = body.find(field);
  if (it != body.end()) {
    if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow.
      // Barring a leading zero rules out "0" and leaves each id a single spelling: "7" passes,
      // "007" is refused.
      if (is_digits(s, 1, 18) && s[0] != '0') return std::stoll(s);
    } else if (auto n = integer(*it, 1, std::numeric_limits<std::int64_t>::max())) {
      return *n;
    }
  }
  refuse(400, field_error(field));
}

}  // namespace lanjian::cloud
