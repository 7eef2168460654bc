// The file service (redirects, cleaning, types, 404) and byte ranges, for files and clips alike.
#include <gtest/gtest.h>

#include "expect_reply.hpp"
#include "server_fixture.hpp"

namespace lanjian::test {
namespace {

// Sends paths and Range headers to the fixture server and compares the replies with the fixture's
// own bytes. The first tests cover how a path becomes a member, a redirect or a 404. The range
// tests run the same cases over one file and one clip from resources(), so both kinds of content
// must obey the same rules. Replies with several ranges are taken apart by split_multipart before
// their parts are compared.
TEST(FileService, RedirectsIndexAndTrailingSlashes) {
  struct Case {
    std::string path, location;
  };
  // Locations are relative. Seen from "words.js/" the file is one level up, hence "../words.js",
  // and the query string survives the redirect to "./".
  const std::vector<Case> cases = {
      {"index.html", "./"},         {"index.html?x=1&y", "./?x=1&y"},  {"sub/index.html", "./"},
      {"words.js/", "../words.js"}, {"a/../words.js/", "../words.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = get(c.path);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.header("Location"), c.location);
    EXPECT_EQ(reply.body, "");
    expect_gate_headers(reply, Gate::all);
  }
}

TEST(FileService, CleansPathsBeforeLookingUp) {
  // Dot segments, doubled slashes and escapes must all lead to the same member. The path
  // "..//../words.js" climbs above the top and must stop there, not fail.
  for (std::string path : {"words.js", "./words.js", "x/../words.js", "..//../words.js",
                           "%77ords.js", ".//words.js"}) {
    SCOPED_TRACE(path);
    Reply reply = get(path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, fixture_member("words.js"));
  }
}

TEST(FileService, MissingMemberIs404WithoutCacheControl) {
  // Lookup takes the whole cleaned path and minds letter case, so neither a known name under
  // another directory nor "WORDS.JS" matches.
  for (std::string path : {"nothing.js", "x/words.js", "words.js.bak", "voice/", "WORDS.JS"}) {
    SCOPED_TRACE(path);
    expect_plain_error(get(path), 404, "404 page not found", Gate::without_cache_control);
  }
}

TEST(FileService, ServesEachTypeWholeWithLengthAndAcceptRanges) {
  struct Case {
    std::string name, type;
  };
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"words.js", "text/javascript; charset=utf-8"},
      {"tablet.css", "text/css; charset=utf-8"},
      {"plane.svg", "image/svg+xml"},
      {"synthetic.json", "application/json"},
      {"american-index.json", "application/json"},
      {"american-recordings-package.xml", "text/xml; charset=utf-8"},
      {"LICENSE.txt", "text/plain; charset=utf-8"},
      {"american.clips", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index page is asked for by the empty path, because "index.html" itself would answer 301.
    Reply reply = get(c.name == "index.html" ? "" : c.name);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), c.type);
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(fixture_member(c.name).size()));
    EXPECT_EQ(reply.body, fixture_member(c.name));
    EXPECT_FALSE(reply.has("ETag"));
    EXPECT_FALSE(reply.has("Last-Modified"));
    expect_gate_headers(reply, Gate::all);
  }
}

// The parts of a multipart/byteranges body.
struct Part {
  std::string content_range, content_type, data;
};
// Each round reads one part: the headers run to the blank line, and the data runs to the line
// break before the next delimiter. A body cut short gives an empty list, which fails the caller's
// check on the count.
std::vector<Part> split_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // A delimiter followed by "--" closes the body.
    if (body.compare(at, 2, "--") == 0) break;
    std::size_t head_end = body.find("\r\n\r\n", at);
    std::size_t next = body.find("\r\n" + delimiter, head_end);
    // This test also covers the search for the next delimiter, which finds nothing when it starts
    // from npos.
    if (head_end == std::string::npos || next == std::string::npos) return {};
    std::string head = body.substr(at, head_end - at);
    Part part;
    // Finds a header's value within this part. For the last header no line break follows, so the
    // length comes out huge and substr stops at the end of the head.
    auto value = [&head](const std::string& name) {
      std::size_t p = head.find(name + ": ");
      if (p == std::string::npos) return std::string();
      p += name.size() + 2;
      return head.substr(p, head.find("\r\n", p) - p);
    };
    part.content_range = value("Content-Range");
    part.content_type = value("Content-Type");
    // The 4 skips the blank line's "\r\n\r\n". The line break before the next delimiter belongs to
    // the delimiter, so it is left out of the data.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(part);
    // Steps over that line break so the next round starts right at the delimiter.
    at = next + 2;
  }
  return parts;
}

// One resource seen through the server: a file, or a clip (ranges count from the clip's start).
struct Resource {
  std::string name, path, type, bytes;
};
std::vector<Resource> resources() {
  // The headword goes into the query unescaped, so the first fixture clip needs one that is valid
  // there as it stands.
  const FixtureClip& clip = fixture_clips().front();
  return {
      {"file", "words.js", "text/javascript; charset=utf-8", fixture_member("words.js")},
      {"clip", "voice?word=" + clip.headword, "audio/mpeg", clip.bytes},
  };
}

// The last position is included, as in the header itself: the first ten bytes of 500 are "bytes
// 0-9/500".
std::string content_range(std::size_t first, std::size_t last, std::size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

TEST(ByteRanges, SingleRangesGive206WithContentRange) {
  for (const Resource& r : resources()) {
    const std::size_t n = r.bytes.size();
    struct Case {
      std::string range;
      std::size_t first, last;
    };
    // The rows suppose a resource of at least 10 and at most 100000 bytes. With 100 bytes, "-7"
    // means 93 to 99, and "3-100000" is cut to 3 to 99.
    const std::vector<Case> cases = {
        {"bytes=0-9", 0, 9},
        {"bytes=5-5", 5, 5},
        {"bytes=-7", n - 7, n - 1},         // suffix
        {"bytes=-100000", 0, n - 1},        // suffix longer than the resource
        {"bytes=0-", 0, n - 1},             // open end: the whole resource, still 206
        {"bytes=3-100000", 3, n - 1},       // end cut at the resource's end
        {"bytes= 2-4 ,", 2, 4},             // spaces and empty elements are allowed
        {"bytes=0-1,100000-200000", 0, 1},  // the part beyond is dropped
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(r.name + " " + c.range);
      Reply reply = get(r.path, "Range: " + c.range + "\r\n");
      EXPECT_EQ(reply.status, 206);
      EXPECT_EQ(reply.header("Content-Range"), content_range(c.first, c.last, n));
      EXPECT_EQ(reply.header("Content-Type"), r.type);
      EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
      // Both ends count, so the length is last - first + 1: "5-5" is one byte.
      EXPECT_EQ(reply.body, r.bytes.substr(c.first, c.last - c.first + 1));
      expect_gate_headers(reply, Gate::all);
    }
  }
}

TEST(ByteRanges, SeveralRangesGiveMultipartByteranges) {
  for (const Resource& r : resources()) {
    SCOPED_TRACE(r.name);
    const std::size_t n = r.bytes.size();
    // The ranges ask for 4 + 3 + 2 = 9 bytes. The resource must be larger than that, or the server
    // would send it whole, and must reach byte 12.
    Reply reply = get(r.path, "Range: bytes=0-3,10-12,-2\r\n");
    EXPECT_EQ(reply.status, 206);
    std::string type = reply.header("Content-Type").value_or("");
    const std::string kMultipart = "multipart/byteranges; boundary=";
    // This is a test for a prefix: rfind from position 0 can match only at the start. It must hold
    // before the boundary is cut from the header below.
    ASSERT_EQ(type.rfind(kMultipart, 0), 0u) << type;
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    std::vector<Part> parts = split_multipart(reply.body, type.substr(kMultipart.size()));
    // The loop below indexes three parts, so a wrong count has to stop the test here.
    ASSERT_EQ(parts.size(), 3u);
    const std::pair<std::size_t, std::size_t> expected[] = {{0, 3}, {10, 12}, {n - 2, n - 1}};
    for (std::size_t i = 0; i < 3; ++i) {
      auto [first, last] = expected[i];
      EXPECT_EQ(parts[i].content_range, content_range(first, last, n));
      EXPECT_EQ(parts[i].content_type, r.type);
      EXPECT_EQ(parts[i].data, r.bytes.substr(first, last - first + 1));
    }
  }
}

TEST(ByteRanges, RangesExceedingTheResourceTogetherGiveItWhole) {
  for (const Resource& r : resources()) {
    SCOPED_TRACE(r.name);
    // The sum of the lengths counts, overlaps included. For n bytes the first asks for 2n, and the
    // second for (n - 1) + 3 + 3 = n + 5.
    for (std::string range : {"bytes=0-,0-", "bytes=1-,-3,0-2"}) {
      Reply reply = get(r.path, "Range: " + range + "\r\n");
      EXPECT_EQ(reply.status, 200);
      EXPECT_FALSE(reply.has("Content-Range"));
      EXPECT_EQ(reply.body, r.bytes);
    }
    // A Range with If-Range cannot match our (absent) validators: the whole resource.
    Reply reply = get(r.path, "Range: bytes=0-1\r\nIf-Range: \"x\"\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, r.bytes);
  }
}

TEST(ByteRanges, MalformedRangesAre416InvalidRange) {
  for (const Resource& r : resources()) {
    // One malformed element spoils the whole header, as in "0-1,x", whereas an element beyond the
    // end is merely dropped. A number too large to hold counts as malformed, not as beyond the
    // end.
    for (std::string range :
         {"bytes=", "bytes=abc", "bytes=5", "bytes=5-2", "bytes=--3", "bytes=+1-2", "items=0-1",
          "bytes=0-1,x", "bytes=-", "bytes=99999999999999999999999-"}) {
      SCOPED_TRACE(r.name + " " + range);
      Reply reply = get(r.path, "Range: " + range + "\r\n");
      expect_plain_error(reply, 416, "invalid range", Gate::without_cache_control);
      // Only a well-formed range that misses the resource gets this header, which keeps the two
      // kinds of 416 apart.
      EXPECT_FALSE(reply.has("Content-Range"));
    }
  }
}

TEST(ByteRanges, RangesWhollyBeyondAre416FailedToOverlap) {
  for (const Resource& r : resources()) {
    const std::string n = std::to_string(r.bytes.size());
    // The last byte is n - 1, so a range starting at n already misses, and "-0" asks for no bytes.
    // In the last row every element misses; one that overlapped would give a 206 instead.
    for (std::string range :
         std::vector<std::string>{"bytes=" + n + "-", "bytes=100000-200000", "bytes=-0",
                                  "bytes=" + n + "-" + n + ",100000-"}) {
      SCOPED_TRACE(r.name + " " + range);
      Reply reply = get(r.path, "Range: " + range + "\r\n");
      expect_plain_error(reply, 416, "invalid range: failed to overlap",
                         Gate::without_cache_control);
      // The star stands in place of a range, and the size tells the client what it could have
      // asked for.
      EXPECT_EQ(reply.header("Content-Range"), "bytes */" + n);
    }
  }
}

}  // namespace
}  // namespace lanjian::test
