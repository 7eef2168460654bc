// Reading a destination's answer for the relay: how the parser is set up, what its header says,
// and how the body is taken in pieces up to kRelayAnswerLimit. The forwarding client reads from
// the network with these; they need no connection of their own.
#pragma once

#include <utility>  // before any Boost header under C++20

#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_BEAST_USE_STD_STRING_VIEW
#endif

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "limits.hpp"

namespace lanjian::server::detail {

using AnswerParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

inline void prepare_answer_parser(AnswerParser& parser) {
  parser.header_limit(kAnswerHeaderLimit);
  // The cut at kRelayAnswerLimit is ours; the parser must not refuse a longer answer.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// An interim answer (103 Early Hints, a stray 100 Continue) comes before the real one.
inline bool is_interim(const AnswerParser& parser) { return parser.get().result_int() / 100 == 1; }

// The body length the destination declared; none when chunked or framed by the close.
inline std::optional<std::uint64_t> declared_length(const AnswerParser& parser) {
  if (!parser.chunked() && parser.content_length()) return *parser.content_length();
  return std::nullopt;
}

// Points the parser's body at `chunk`, at most what the limit leaves after `passed` bytes;
// returns that room (0: the limit is reached and nothing is offered).
inline std::size_t offer_room(AnswerParser& parser, std::span<char> chunk, std::size_t passed) {
  const std::size_t room = kRelayAnswerLimit - passed;
  if (room == 0) return 0;
  auto& body = parser.get().body();
  body.data = chunk.data();
  body.size = std::min(room, chunk.size());
  return room;
}

// How many bytes the last read put into `chunk` after offer_room(parser, chunk, passed).
inline std::size_t taken(const AnswerParser& parser, std::span<const char> chunk,
                         std::size_t passed) {
  const std::size_t offered = std::min(kRelayAnswerLimit - passed, chunk.size());
  return offered - parser.get().body().size;
}

}  // namespace lanjian::server::detail
