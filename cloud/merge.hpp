// The merge rule of sync, apart from any database: a stored account state and what a device
// sent make the new state.
#pragma once

#include <string>
#include <vector>

#include "store.hpp"

namespace lanjian::cloud {

// What a merge changed, so that only that is written.
struct Changes {
  std::vector<std::string> dates;  // dates of the merged map whose list grew
  std::vector<int> books;          // books whose position was replaced
  std::vector<std::string> cards;  // word keys whose card was added or replaced
  bool empty() const { return dates.empty() && books.empty() && cards.empty(); }
  // Whether the answer may have grown (a position has a fixed size).
  bool grows() const { return !dates.empty() || !cards.empty(); }
};

// Joins the sent days and positions into `state` (its days sorted by date, one position per
// book): per date the stored keys in their order, then the new keys in the sent order without
// doubles; per book the pair with the greater version (an equal version keeps what is stored).
// A sent date with an empty list adds nothing. Per word key the card with the later last review
// (an equal one keeps what is stored).
Changes merge(SyncResult& state, const SyncInput& sent);

// The stored day of `date` in `state`, or null.
StoredDay* find_day(SyncResult& state, std::string_view date);
// The stored card of `key` in `state`, or null.
Card* find_card(SyncResult& state, std::string_view key);

}  // namespace lanjian::cloud
