// Fuzzes the request gate: bytes read as a request header the way the server reads one, then
// routed over a small content set. Checks that every body byte the answer points at lies inside a
// member of the set, and that a request the gate let through named the listener and the prefix.
#include <utility>  // before any Boost header under C++20

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "gate.hpp"
#include "limits.hpp"

namespace {

using namespace lanjian::server;
using namespace lanjian::server::detail;

const Site& site() {
  static const Site s = [] {
    auto content = std::make_shared<ContentSet>();
    content->add_copy("index.html", "<!doctype html><title>fuzz</title>\n");
    content->add_copy("words.js", std::string(3000, 'w'));
    content->add_copy("plane.svg", "<svg/>");
    content->add_copy(std::string(kClipPackName), "<head>April-clip-bytes|april|<tail>");
    Site made;
    made.listener_address = "127.0.0.1:49732";
    made.local_origin = "http://127.0.0.1:49732";
    made.prefix = "/0123456789abcdef0123456789abcdef01234567/";
    made.content = content;
    made.pack = content->find(kClipPackName).value();
    made.clips =
        ClipIndex::parse(R"({"April":[6,10],"april":[17,5],"zoom in on":[0,3]})", made.pack.size());
    made.cloud_origin = "https://cloud.test";
    made.ai_url = "https://ai.test/chat/completions";
    return made;
  }();
  return s;
}

bool inside_a_member(std::string_view bytes) {
  for (const char* name : {"index.html", "words.js", "plane.svg", kClipPackName.data()}) {
    std::string_view member = site().content->find(name).value();
    if (bytes.data() >= member.data() &&
        bytes.data() + bytes.size() <= member.data() + member.size())
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderSizeLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;

  const Decision decision = route(site(), parser.get());
  const PiecesBody::value_type& body = decision.response.body();
  for (const PiecesBody::Piece& piece : body.pieces)
    if (piece.owned < 0 && !piece.view.empty() && !inside_a_member(piece.view)) std::abort();
  // Only a request that passed the host and prefix checks carries the gate's headers.
  if (decision.response.count("Content-Security-Policy")) {
    const std::string_view target = parser.get().target();
    if (target.find("0123456789abcdef0123456789abcdef01234567") == std::string_view::npos &&
        target.find('%') == std::string_view::npos)
      std::abort();
  }
  if (!decision.forward_url.empty() && decision.forward_url != site().ai_url &&
      decision.forward_url.rfind(site().cloud_origin + "/api/", 0) != 0)
    std::abort();
  return 0;
}
