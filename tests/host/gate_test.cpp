// The request gate: host and prefix checks, routing by method.
#include <gtest/gtest.h>

#include <algorithm>

#include "expect_reply.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF. Decimal digits pass unchanged, so "3fa" becomes "3FA".
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Gate, StartAddressHasLoopbackHostAndFortyHexDigits) {
  const StartAddress& s = fixture_server();
  EXPECT_EQ(s.host, "127.0.0.1:" + std::to_string(s.port));
  // The 42 characters are the opening slash, 40 digits and the closing slash.
  ASSERT_EQ(s.prefix.size(), 42u);
  // The search starts at index 1, past the opening slash, so the first character that is not a
  // lower-case hex digit must be the closing slash at index 41.
  EXPECT_EQ(s.prefix.find_first_not_of("0123456789abcdef", 1), 41u);
  EXPECT_NE(s.prefix, second_fixture_server().prefix);
}

TEST(Gate, ThePageItselfCarriesTheThreeHeaders) {
  Reply reply = get("");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.body, fixture_member("index.html"));
  expect_gate_headers(reply, Gate::all);
}

// Every way of naming the wrong host or missing the prefix: 404 without the gate's headers.
TEST(Gate, RefusesWrongHostOrPrefixWithoutGateHeaders) {
  const StartAddress& s = fixture_server();
  const std::string port = std::to_string(s.port);
  const std::string digits = s.prefix.substr(1, 40);
  struct Case {
    std::string name, raw;
  };
  // The cases with no Host and with two are written out by hand because request_text puts in
  // exactly one Host line. In the absolute-target case the Host header is right and the authority
  // in the target is wrong, so a gate that looked at Host alone would let it through.
  const std::vector<Case> cases = {
      {"localhost", request_text("GET", s.prefix, "localhost:" + port)},
      {"no port", request_text("GET", s.prefix, "127.0.0.1")},
      {"other name", request_text("GET", s.prefix, "example.com:" + port)},
      {"host with trailing dot", request_text("GET", s.prefix, "127.0.0.1.:" + port)},
      {"no Host", "GET " + s.prefix + " HTTP/1.1\r\n\r\n"},
      {"two Hosts",
       "GET " + s.prefix + " HTTP/1.1\r\nHost: " + s.host + "\r\nHost: " + s.host + "\r\n\r\n"},
      {"absolute target, wrong authority",
       request_text("GET", "http://localhost:" + port + s.prefix, s.host)},
      {"no trailing slash", request_text("GET", "/" + digits, s.host)},
      {"upper-case digits", request_text("GET", "/" + upper(digits) + "/", s.host)},
      {"previous start's prefix", request_text("GET", second_fixture_server().prefix, s.host)},
      {"no prefix", request_text("GET", "/index.html", s.host)},
      {"bad escape", request_text("GET", s.prefix + "%zz", s.host)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_plain_error(round_trip(s.port, c.raw), 404, "404 page not found", Gate::none);
  }
}

TEST(Gate, AcceptsAbsoluteTargetsAndEscapedPrefixes) {
  const StartAddress& s = fixture_server();
  struct Case {
    std::string name, raw;
  };
  // The prefix is checked on the decoded path: %2F is its closing slash, %61 an "a".
  std::string encoded_slash = s.prefix.substr(0, 41) + "%2F";
  std::string encoded_digit = s.prefix;
  std::size_t digit = encoded_digit.find_first_of("abcdef");
  // The letter is replaced by its own escape: for 'c', index 2 of "123456" is '3', and "%63"
  // decodes to 'c'. A prefix without letters stays as it is, since replace at npos would throw.
  if (digit != std::string::npos)
    encoded_digit.replace(digit, 1, "%6" + std::string(1, "123456"[encoded_digit[digit] - 'a']));
  // The first case sends a foreign Host on purpose: with an absolute target, the authority in the
  // target is the one that counts.
  const std::vector<Case> cases = {
      {"absolute target", request_text("GET", s.origin + s.prefix, "ignored.example")},
      {"escaped slash", request_text("GET", encoded_slash, s.host)},
      {"escaped digit", request_text("GET", encoded_digit, s.host)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = round_trip(s.port, c.raw);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, fixture_member("index.html"));
  }
}

TEST(Gate, MethodsOtherThanGetAndPostAreForbidden) {
  const StartAddress& s = fixture_server();
  // HTTP method names are case-sensitive, so "get" and "Post" are not GET and POST.
  for (std::string method : {"PUT", "OPTIONS", "DELETE", "get", "Post"}) {
    SCOPED_TRACE(method);
    expect_plain_error(round_trip(s.port, request_text(method, s.prefix, s.host)), 403, "Forbidden",
                       Gate::all);
  }
  // HEAD gets the same headers and no body: the next answer on the connection comes clean.
  Connection connection(s.port);
  // Both requests leave in one send, so the GET is already queued behind the HEAD when the server
  // answers.
  connection.send(request_text("HEAD", s.prefix, s.host) +
                  request_text("GET", s.prefix + "plane.svg", s.host));
  // Without to_head the parser would wait for the 10 bytes that Content-Length announces and take
  // them from the next answer.
  Reply head = connection.receive(/*to_head=*/true);
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.header("Content-Length"), "10");
  expect_gate_headers(head, Gate::all);
  EXPECT_EQ(connection.receive().body, fixture_member("plane.svg"));
}

}  // namespace
}  // namespace lanjian::test
