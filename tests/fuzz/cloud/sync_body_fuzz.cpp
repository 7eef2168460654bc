// Fuzzes the sync body's two readers against each other: wherever the fast reader takes a body,
// the event reader reads the same dates, keys, positions and review cards; and whatever either reads keeps
// within the checks and bounds of a sync body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "limits.hpp"
#include "sync_body.hpp"

using namespace lanjian::cloud;

namespace {

// Aborts unless the body keeps every bound. It runs on the event reader's result alone; the fast
// reader's is covered through same(), which compares all the fields checked here.
void check_bounds(const SyncInput& body) {
  if (body.days.size() > limits::kMaxSyncDates || body.keys.size() > limits::kMaxSyncKeys ||
      body.positions.size() > static_cast<std::size_t>(limits::kBooks))
    std::abort();
  // The days must cut the flat key list into adjoining slices, in order and without gaps. Counts
  // of 2, 0 and 3 need firsts of 0, 2 and 2, and exactly 5 keys in total.
  std::size_t next = 0;
  for (const SentDay& d : body.days) {
    if (!valid_date(d.date) || d.first != next || d.count > limits::kMaxKeysPerDate) std::abort();
    next += d.count;
  }
  if (next != body.keys.size()) std::abort();
  for (std::string_view k : body.keys)
    if (!valid_word_key(k)) std::abort();
  for (const Position& p : body.positions)
    if (p.index < 0 || p.index > limits::kMaxEntryIndex || p.version < 0 ||
        p.version > limits::kMaxVersion)
      std::abort();
  if (body.cards.size() > limits::kMaxSyncCards) std::abort();
  // The size test comes before front() and back(), which are undefined on empty text, and it also
  // rejects a lone bracket.
  for (const Card& c : body.cards)
    if (!valid_word_key(c.key) || c.fields.size() < 2 || c.fields.front() != '[' ||
        c.fields.back() != ']' || c.last < 0 || c.last > limits::kMaxVersion)
      std::abort();
}

bool same(const SyncInput& a, const SyncInput& b) {
  // Sizes are compared first, so the loops below can index b by a's length.
  if (a.days.size() != b.days.size() || a.keys != b.keys ||
      a.positions.size() != b.positions.size() || a.cards.size() != b.cards.size())
    return false;
  for (std::size_t i = 0; i < a.cards.size(); ++i)
    if (a.cards[i].key != b.cards[i].key || a.cards[i].fields != b.cards[i].fields ||
        a.cards[i].last != b.cards[i].last)
      return false;
  for (std::size_t i = 0; i < a.days.size(); ++i)
    if (a.days[i].date != b.days[i].date || a.days[i].first != b.days[i].first ||
        a.days[i].count != b.days[i].count)
      return false;
  for (std::size_t i = 0; i < a.positions.size(); ++i)
    if (a.positions[i].index != b.positions[i].index ||
        a.positions[i].version != b.positions[i].version)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SyncInput fast;
  // False means the fast reader declined the body, and what it left in fast is then ignored.
  // Declining is allowed even where the event reader succeeds.
  const bool fast_read = read_sync_body_fast(text, fast);
  try {
    SyncInput events = read_sync_body_events(text);
    check_bounds(events);
    if (fast_read && !same(fast, events)) std::abort();
  } catch (const Refusal& r) {
    // A refusal is a normal result only if the fast reader did not take the body, and it must be a
    // 400 with a message. Any other exception type escapes and counts as a crash.
    if (fast_read || r.status != 400 || r.message.empty()) std::abort();
  }
  return 0;
}
