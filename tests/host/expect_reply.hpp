// Checks shared by the server tests: the gate's headers and the plain error reply.
#pragma once

#include <gtest/gtest.h>

#include "http_client.hpp"

namespace lanjian::test {

// Holds the header expectations shared by the endpoint tests. The plain error check ends in the
// gate check, so one call covers status, body and both groups of headers.
inline constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

// The tests expect none when a request lacks the access prefix, without_cache_control for missing
// files and refused ranges, and all for the other replies, including an unknown headword's 404.
enum class Gate { none, all, without_cache_control };

inline void expect_gate_headers(const Reply& reply, Gate gate) {
  if (gate == Gate::none) {
    EXPECT_FALSE(reply.has("Referrer-Policy"));
    EXPECT_FALSE(reply.has("Cache-Control"));
    EXPECT_FALSE(reply.has("Content-Security-Policy"));
    return;
  }
  EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(reply.header("Content-Security-Policy"), kPolicy);
  if (gate == Gate::all)
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  else
    EXPECT_FALSE(reply.has("Cache-Control"));
}

// Pass the text without its newline; the check adds it, so "invalid range" (13 characters) needs a
// Content-Length of 14.
inline void expect_plain_error(const Reply& reply, int status, const std::string& text, Gate gate) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, text + "\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(text.size() + 1));
  EXPECT_FALSE(reply.has("ETag"));
  EXPECT_FALSE(reply.has("Last-Modified"));
  expect_gate_headers(reply, gate);
}

}  // namespace lanjian::test
