// Reading and checking what a request sends: the refusal a handler throws, the fields of a JSON
// body, and the rules for names, passwords, date keys and word keys.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanjian::cloud {

// A refused call: the status and the message the learner sees. Handlers throw it; the dispatch
// is the one place that turns it into an answer.
struct Refusal {
  int status;
  std::string message;
};

[[noreturn]] void refuse(int status, std::string message);

// "the field is missing or of the wrong type", naming the field.
std::string field_error(const char* field);

std::int64_t now_ms();

// A text member of the body, refused with 400 when missing or not a text.
const std::string& string_field(const nlohmann::json& body, const char* field);
// A text member that may be absent or null (nullptr then).
const std::string* optional_string(const nlohmann::json& body, const char* field);
// An integer held by a JSON number (an integral value) within [min, max].
std::optional<std::int64_t> integer(const nlohmann::json& v, std::int64_t min, std::int64_t max);
// An item or account id: a positive integer, as a number or as a text of digits.
std::int64_t id_field(const nlohmann::json& body, const char* field);

// Unicode characters of a UTF-8 text (the JSON reader has already checked the encoding).
std::size_t characters(std::string_view s);
// Length of a UTF-8 text in UTF-16 code units, as the page counts a password: a character beyond
// U+FFFF (an emoji) counts 2.
std::size_t utf16_length(std::string_view s);
// Removes the blanks the page's own trimming removes, at both ends.
std::string trim(std::string_view s);

bool valid_password(std::string_view p);
// The lower-case form that makes names unique without regard to case.
std::string name_key(std::string_view n);
bool is_digits(std::string_view s, std::size_t min, std::size_t max);
// A real calendar date written YYYY-MM-DD.
bool valid_date(std::string_view d);
// Digits, a hyphen, digits.
bool valid_word_key(std::string_view k);

}  // namespace lanjian::cloud
