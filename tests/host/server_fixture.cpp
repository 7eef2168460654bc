/*
 * Builds one fixed body of test content in memory and starts servers over it on demand. The
 * content is assembled once, on first use, and only read afterwards: packs of bytes, JSON indexes
 * that give the offset and length of entries in them, and a few small pages. Each server accessor
 * turns it into a fresh set, passes that to start() and keeps the resulting address in a
 * function-local static, so repeated calls reach the same server.
 */
#include "server_fixture.hpp"
#include "test_os.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "serve.hpp"

namespace lanjian::test {
namespace {

using server::ContentSet;

// Cycles through seven consecutive characters: run_of('A', 9) gives ABCDEFGAB. The starts used for
// the clips ('A', 'a', '0', 'K') yield runs with no character in common.
std::string run_of(char first, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 7));
  return s;
}

struct Fixture {
  // Two headwords differ only in case, so a lookup that folds case would return the wrong bytes
  // for one of them.
  std::vector<FixtureClip> clips = {
      {"April", "ID3?" + run_of('A', 60)},
      {"april", run_of('a', 45)},
      {"zoom in on", run_of('0', 80)},
      {"zone", run_of('K', 33)},
  };
  // Examples for "April" and "zoom in on" only: "april" and "zone" have none.
  std::vector<FixtureClip> example_records = {
      {"April", R"({"sentences":[["In April.","四月。"]]})"},
      {"zoom in on", R"({"phrases":[["zoom in on <b>it</b>","放大"]]})"},
  };
  std::map<std::string, std::string> members;
  std::string index_json;
  std::string examples_pack;
  std::string examples_index_json;

  Fixture() {
    std::string pack = "<pack head>";
    index_json = "{";
    for (const FixtureClip& clip : clips) {
      // The offset is the pack's size before the clip is appended, so this must precede the
      // append. The head is 11 bytes, which puts "April" at [11,64] and "april" at [75,45].
      index_json += "\"" + clip.headword + "\":[" + std::to_string(pack.size()) + "," +
                    std::to_string(clip.bytes.size()) + "],";
      pack += clip.bytes;
    }
    // The tail brings the pack to 244 bytes, so the entry below is [240,10]: it starts inside the
    // pack and runs 6 bytes past its end.
    pack += "<pack tail>";
    // An entry that reaches past the end of the pack is never served.
    index_json += "\"beyond\":[" + std::to_string(pack.size() - 4) + ",10]}";
    std::string examples_index = "{";
    for (const FixtureClip& record : example_records) {
      examples_index += "\"" + record.headword + "\":[" + std::to_string(examples_pack.size()) +
                        "," + std::to_string(record.bytes.size()) + "],";
      examples_pack += record.bytes;
    }
    // This entry starts exactly at the end of the pack and asks for one byte. Being last, it also
    // follows the comma left by the loop and keeps the JSON valid.
    examples_index_json =
        examples_index + "\"beyond\":[" + std::to_string(examples_pack.size()) + ",1]}";
    members = {
        {"index.html", "<!doctype html><title>fixture</title>\n"},
        {"words.js", "const books = [" + run_of('a', 5000) + "];\n"},
        {"tablet.css", "body{margin:0}\n"},
        {"plane.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
        {"synthetic.json", "[\"zone\"]"},
        {"american-recordings-package.xml", "<package/>"},
        {"LICENSE.txt", "licence text\n"},
        {"american.clips", pack},
        {"american-index.json", index_json},
        {"examples.pack", examples_pack},
        {"examples-index.json", examples_index_json},
    };
  }

  // With a null override the clip index goes in as built; an empty one leaves that member out, and
  // other text replaces it. The remaining members are the same in all three cases.
  std::shared_ptr<const ContentSet> set(const char* index_override = nullptr) const {
    auto set = std::make_shared<ContentSet>();
    for (const auto& [name, bytes] : members) {
      if (name == "american-index.json" && index_override) {
        if (*index_override) set->add_copy(name, index_override);
        continue;
      }
      set->add_copy(name, bytes);
    }
    return set;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

StartAddress start(std::shared_ptr<const ContentSet> content) {
  server::ServeOptions options;
  options.port = 0;
  // Nothing listens on port 1: a forwarded request finds no destination.
  options.cloud_origin = "https://127.0.0.1:1";
  options.ai_url = "https://127.0.0.1:1/chat/completions";
  server::ServeResult result = server::serve(options, std::move(content));
  if (!result) throw std::runtime_error("serve failed: " + result.error.message());
  return split_start_address(result.start_address);
}

}  // namespace

const std::vector<FixtureClip>& fixture_clips() { return fixture().clips; }

const std::vector<FixtureClip>& fixture_examples() { return fixture().example_records; }

const std::string& fixture_member(const std::string& name) { return fixture().members.at(name); }

const StartAddress& fixture_server() {
  // If start() throws, the static stays uninitialised and the next call tries again.
  static const StartAddress address = start(fixture().set());
  return address;
}
const StartAddress& second_fixture_server() {
  static const StartAddress address = start(fixture().set());
  return address;
}
const StartAddress& server_without_index() {
  static const StartAddress address = start(fixture().set(""));
  return address;
}
const StartAddress& server_with_broken_index() {
  static const StartAddress address = start(fixture().set("{\"April\":[0,"));
  return address;
}

std::size_t resident_bytes() { return os::resident_bytes(); }

int sockets_to(std::uint16_t port) { return os::sockets_to(port); }

Reply get(const std::string& path_after_prefix, const std::string& extra_headers) {
  const StartAddress& s = fixture_server();
  return round_trip(s.port,
                    request_text("GET", s.prefix + path_after_prefix, s.host, extra_headers));
}

}  // namespace lanjian::test
