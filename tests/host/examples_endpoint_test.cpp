// The examples endpoint: the clip endpoint's query rules, exact lookup, a JSON record or 404.
#include <gtest/gtest.h>

#include "expect_reply.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

const std::string& record_of(const std::string& headword) {
  for (const FixtureClip& record : fixture_examples())
    if (record.headword == headword) return record.bytes;
  throw std::out_of_range(headword);
}

TEST(Examples, QueryPicksTheHeadwordAsFormData) {
  struct Case {
    std::string query, headword;
  };
  const std::vector<Case> cases = {
      {"word=April", "April"},
      {"word=zoom%20in%20on", "zoom in on"},
      {"word=zoom+in+on", "zoom in on"},
      {"word=April&word=zone", "April"},  // the first value wins
      {"word=%zz&word=April", "April"},   // a pair with a bad escape is skipped
      {"word=zone;x&word=April", "April"},
      {"%77ord=April", "April"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = get("examples?" + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, record_of(c.headword));
    EXPECT_FALSE(reply.has("ETag"));
    expect_gate_headers(reply, Gate::all);
  }
}

TEST(Examples, WordWithoutExamplesOrMissingIs404) {
  // "april" has a clip but no examples; "beyond" points past the end of the pack.
  for (std::string target :
       {"examples", "examples?", "examples?word=", "examples?word=april", "examples?word=APRIL",
        "examples?word=zone", "examples?word=zoom%20in", "examples?word=beyond",
        "examples?Word=April", "examples?word=April%00"}) {
    SCOPED_TRACE(target);
    expect_plain_error(get(target), 404, "404 page not found", Gate::all);
  }
}

TEST(Examples, OnlyTheExactPathBehindThePrefixIsTheEndpoint) {
  for (std::string target : {"examples/?word=April", "Examples?word=April"}) {
    SCOPED_TRACE(target);
    expect_plain_error(get(target), 404, "404 page not found", Gate::without_cache_control);
  }
  const StartAddress& s = fixture_server();
  // Without the access prefix the gate refuses before any lookup.
  Reply bare = round_trip(s.port, request_text("GET", "/examples?word=April", s.host));
  expect_plain_error(bare, 404, "404 page not found", Gate::none);
}

}  // namespace
}  // namespace lanjian::test
