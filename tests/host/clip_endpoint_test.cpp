// The clip endpoint: query rules, exact lookup, and never a byte outside the clip.
#include <gtest/gtest.h>

#include "expect_reply.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

const std::string& clip_of(const std::string& headword) {
  for (const FixtureClip& clip : fixture_clips())
    if (clip.headword == headword) return clip.bytes;
  throw std::out_of_range(headword);
}

TEST(Clips, QueryPicksTheHeadwordAsFormData) {
  struct Case {
    std::string query, headword;
  };
  const std::vector<Case> cases = {
      {"word=April", "April"},
      {"word=april", "april"},  // letter case counts
      {"word=zoom%20in%20on", "zoom in on"},
      {"word=zoom+in+on", "zoom in on"},
      {"word=April&word=zone", "April"},  // the first value wins
      {"x=1&word=zone", "zone"},
      {"word=%zz&word=zone", "zone"},      // a pair with a bad escape is skipped
      {"word=April;x&word=zone", "zone"},  // so is a pair with a raw ";"
      {"%77ord=zone", "zone"},             // the name is decoded too
      {"&&word=zone&", "zone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply reply = get("voice?" + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(clip_of(c.headword).size()));
    EXPECT_EQ(reply.body, clip_of(c.headword));
    EXPECT_FALSE(reply.has("ETag"));
    EXPECT_FALSE(reply.has("Last-Modified"));
    expect_gate_headers(reply, Gate::all);
  }
}

TEST(Clips, UnknownOrMissingHeadwordIs404) {
  for (std::string target :
       {"voice", "voice?", "voice?word=", "voice?word", "voice?word=APRIL", "voice?word=zoom%20in",
        "voice?word=%zz", "voice?word=zone;", "voice?Word=zone", "voice?word=beyond"}) {
    SCOPED_TRACE(target);
    expect_plain_error(get(target), 404, "404 page not found", Gate::all);
  }
}

TEST(Clips, MissingOrBrokenIndexAnswersEveryClip404) {
  for (const StartAddress* s : {&server_without_index(), &server_with_broken_index()}) {
    Reply reply = round_trip(s->port, request_text("GET", s->prefix + "voice?word=April", s->host));
    expect_plain_error(reply, 404, "404 page not found", Gate::all);
    // The files are still served.
    EXPECT_EQ(round_trip(s->port, request_text("GET", s->prefix, s->host)).status, 200);
  }
}

TEST(Clips, OnlyTheVoicePathIsTheEndpoint) {
  // "/voice/" and "/voice/x" are file names, which the set does not have.
  for (std::string target : {"voice/?word=April", "voice/x?word=April", "Voice?word=April"}) {
    SCOPED_TRACE(target);
    expect_plain_error(get(target), 404, "404 page not found", Gate::without_cache_control);
  }
}

}  // namespace
}  // namespace lanjian::test
