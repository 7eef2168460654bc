/*
 * Folds what a device sent into an account state held in memory and reports which dates, books and
 * cards changed. Days go first, then positions, then cards, each part independent of the others.
 * Days are found by binary search and cards by walking two sorted lists side by side, so the
 * state's days must arrive sorted by date and its cards by key, and both leave in that order. The
 * lookups at the end of the merge rely on the same order.
 */
#include "merge.hpp"

#include <algorithm>
#include <unordered_set>

namespace lanjian::cloud {

namespace {

// True when the joined list holds exactly `keys`, in that order.
bool same_keys(std::string_view joined, const std::string_view* keys, std::size_t count) {
  // The walk cannot be stopped early, so a mismatch latches `same` to false while `i` counts on.
  // Testing i < count first keeps keys[i] in range, and the final i == count catches a stored list
  // that is too short: "a,b" against a, b, c ends with i = 2, not 3.
  std::size_t i = 0;
  bool same = true;
  for_each_word_key(joined, [&](std::string_view k) {
    same = same && i < count && keys[i] == k;
    ++i;
  });
  return same && i == count;
}

bool by_date(const StoredDay& d, std::string_view date) { return d.date < date; }
bool by_key(const Card& c, std::string_view key) { return c.key < key; }

// Per word key the later card, in one pass over both lists sorted by key; of cards sent twice
// for one key the later counts.
void merge_cards(SyncResult& state, const std::vector<Card>& cards, Changes& changes) {
  if (cards.empty()) return;
  std::vector<const Card*> sent;
  sent.reserve(cards.size());
  for (const auto& c : cards) sent.push_back(&c);
  // Within a key the latest card sorts first, because std::unique keeps the first of each run:
  // last values 5 and 9 sort as 9, 5 and the 9 stays.
  std::sort(sent.begin(), sent.end(), [](const Card* a, const Card* b) {
    return a->key != b->key ? a->key < b->key : a->last > b->last;
  });
  sent.erase(std::unique(sent.begin(), sent.end(),
                         [](const Card* a, const Card* b) { return a->key == b->key; }),
             sent.end());
  std::vector<Card> merged;
  merged.reserve(state.cards.size() + sent.size());
  auto held = state.cards.begin();
  for (const Card* c : sent) {
    while (held != state.cards.end() && held->key < c->key) merged.push_back(std::move(*held++));
    if (held != state.cards.end() && held->key == c->key) {
      if (c->last <= held->last) {
        merged.push_back(std::move(*held++));
        continue;
      }
      // Steps over the outdated card so that the sent one takes its place; otherwise the key would
      // stand in the list twice.
      ++held;
    }
    merged.push_back(*c);
    changes.cards.push_back(c->key);
  }
  while (held != state.cards.end()) merged.push_back(std::move(*held++));
  state.cards = std::move(merged);
}

}  // namespace

// The pointer leads into state.days, so a later merge that inserts a day can invalidate it.
StoredDay* find_day(SyncResult& state, std::string_view date) {
  auto it = std::lower_bound(state.days.begin(), state.days.end(), date, by_date);
  return it != state.days.end() && it->date == date ? &*it : nullptr;
}

Card* find_card(SyncResult& state, std::string_view key) {
  // The search yields the first key not less than the wanted one, hence the equality test: among a
  // and c, looking for b lands on c and must give null.
  auto it = std::lower_bound(state.cards.begin(), state.cards.end(), key, by_key);
  return it != state.cards.end() && it->key == key ? &*it : nullptr;
}

Changes merge(SyncResult& state, const SyncInput& sent) {
  constexpr std::size_t kLinearSearch = 48;  // below this, a scan beats building a set
  Changes changes;
  std::vector<std::string_view> list;
  for (const auto& day : sent.days) {
    const std::string_view* keys = sent.keys.data() + day.first;
    auto it = std::lower_bound(state.days.begin(), state.days.end(), day.date, by_date);
    if (it == state.days.end() || it->date != day.date) {
      if (day.count == 0) continue;  // an empty list adds nothing to the union
      // Inserting at the search position keeps the dates sorted. The iterator is taken anew
      // because insertion invalidates the old one.
      it = state.days.insert(it, StoredDay{std::string(day.date), std::string()});
    }
    // The usual case: the device already holds the same day.
    if (same_keys(it->keys, keys, day.count)) continue;
    list.clear();
    for_each_word_key(it->keys, [&](std::string_view k) { list.push_back(k); });
    std::size_t before = list.size();
    // Stored and sent keys count together: 40 and 8 are scanned, 40 and 9 use the set. Both
    // branches also drop a key sent twice.
    if (list.size() + day.count <= kLinearSearch) {
      for (std::size_t i = 0; i < day.count; ++i)
        if (std::find(list.begin(), list.end(), keys[i]) == list.end()) list.push_back(keys[i]);
    } else {
      std::unordered_set<std::string_view> seen(list.begin(), list.end());
      for (std::size_t i = 0; i < day.count; ++i)
        if (seen.insert(keys[i]).second) list.push_back(keys[i]);
    }
    if (list.size() == before) continue;
    // Built apart from it->keys, since the views in `list` still point into that string.
    std::string joined;
    for (auto k : list) {
      if (!joined.empty()) joined += ',';
      joined += k;
    }
    it->keys = std::move(joined);
    changes.dates.push_back(it->date);
  }
  const auto& positions = sent.positions;
  for (std::size_t book = 0; book < positions.size() && book < state.positions.size(); ++book) {
    if (positions[book].version <= state.positions[book].version) continue;
    state.positions[book] = positions[book];
    changes.books.push_back(static_cast<int>(book));
  }
  merge_cards(state, sent.cards, changes);
  return changes;
}

}  // namespace lanjian::cloud
