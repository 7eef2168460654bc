// Fuzzes the relay's handling of a destination's answer: the bytes are read as the forwarding
// client reads them (interim answers skipped, the body taken in pieces up to the answer limit),
// then framed for the page. Never more than the limit passes, and the page's framing agrees with
// the status and the declared length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "answer.hpp"
#include "relay.hpp"

using namespace lanjian::server;
using namespace lanjian::server::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::optional<AnswerParser> parser;
  boost::beast::error_code ec;
  // The header, skipping interim answers as the client does.
  for (;;) {
    parser.emplace();
    prepare_answer_parser(*parser);
    const std::size_t used = parser->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec || !parser->is_header_done()) return 0;
    if (!is_interim(*parser)) break;
  }
  const unsigned status = parser->get().result_int();
  const std::optional<std::uint64_t> length = declared_length(*parser);

  std::vector<char> chunk(64);  // small pieces, so that the loop turns
  std::size_t passed = 0;
  bool at_end = false;
  while (!parser->is_done()) {
    const std::size_t room = offer_room(*parser, chunk, passed);
    if (room == 0) break;
    std::size_t used = 0;
    if (!rest.empty()) {
      used = parser->put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
    } else if (!at_end) {
      parser->put_eof(ec);
      at_end = true;
    }
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    const std::size_t got = taken(*parser, chunk, passed);
    if (got > chunk.size()) std::abort();
    passed += got;
    if (ec) break;
    if (used == 0 && got == 0) {
      if (at_end) break;
      rest = {};  // what is left cannot go on: the answer ends as the connection would
    }
  }
  if (passed > kRelayAnswerLimit) std::abort();
  if (length && passed > *length) std::abort();

  for (unsigned version : {10u, 11u}) {
    const PageFraming framing = page_framing(status, length, version);
    if (framing.answerable != (status >= 200 && status <= 999)) std::abort();
    if (!framing.answerable) continue;
    if (framing.bodiless != (status == 204 || status == 304)) std::abort();
    if (framing.length && *framing.length > kRelayAnswerLimit) std::abort();
    const int ways =
        framing.bodiless + framing.length.has_value() + framing.chunked + framing.close;
    if (ways != 1) std::abort();
    if (framing.chunked && version < 11) std::abort();
  }
  return 0;
}
