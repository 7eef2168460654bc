// How the HTTPS front reads one request and turns it into a call of the service: the parser's
// limits, what a failed read answers, and the refusals at the door (framing, path, method).
// Shared by the front and the request fuzz harness, which feeds it raw bytes.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

#include "service.hpp"

namespace lanjian::cloud {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The service's limits on the next request (Beast keeps its own limit of 8 KiB on the head). The
// bytes read and not yet parsed are capped by the buffer the request is read into
// (limits::kMaxUnparsedBytes).
void set_request_limits(RequestParser& parser);

// An answer given at the door, without running a call.
struct Refused {
  int status = 0;
  const char* message = nullptr;
  bool closes = false;  // the connection closes after it, with the request not all read
};

// What a read that failed with `ec` answers: 413 for a body past the limit, 400 for a chunk-size
// line or a trailer past the cap on unparsed bytes, both closing; nullopt: the connection closes
// without an answer (a malformed request, a deadline, a client gone).
std::optional<Refused> refusal_for_read_error(boost::beast::error_code ec);

// A complete request as a call of the service (its `client` left to the caller), or its refusal:
// 400 and close for a transfer coding other than chunked, 404 for a path the service does not
// have, 405 for a method other than POST. Takes the request's body.
struct Door {
  std::optional<Refused> refused;
  ApiRequest call;
};
Door to_call(HttpRequest& request);

}  // namespace lanjian::cloud
