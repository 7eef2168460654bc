// Test servers over small content sets, started once per test program on ephemeral ports.
#pragma once

#include <string>

#include "content_set.hpp"
#include "http_client.hpp"

namespace lanjian::test {

// The fixture's clips, each a distinct run of bytes inside a pack that has other bytes around
// them, so that a byte from outside a clip shows.
struct FixtureClip {
  std::string headword;
  std::string bytes;
};
const std::vector<FixtureClip>& fixture_clips();
// The fixture's examples records (headword and JSON text), in an examples pack.
const std::vector<FixtureClip>& fixture_examples();
// A member of the fixture set: index.html, words.js, ... (see server_fixture.cpp).
const std::string& fixture_member(const std::string& name);

// A server over the fixture set with a clip index and pack.
const StartAddress& fixture_server();
// A second start over the same set (a different prefix).
const StartAddress& second_fixture_server();
// Servers whose clip index is missing, or not JSON.
const StartAddress& server_without_index();
const StartAddress& server_with_broken_index();

// The resident memory of this process (servers and test alike), in bytes. Under AddressSanitizer
// freed memory is held back and every block padded, so memory bounds are not checked there.
std::size_t resident_bytes();
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryMeasured = false;
#else
inline constexpr bool kMemoryMeasured = true;
#endif

// Sockets of this process connected to `port` on the loopback address.
int sockets_to(std::uint16_t port);

// Shorthands on fixture_server().
Reply get(const std::string& path_after_prefix, const std::string& extra_headers = {});

}  // namespace lanjian::test
