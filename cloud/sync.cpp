// Study sync: /api/sync reads the sent days, positions and review cards, merges them into the account's and
// answers the merged whole.
#include "clock.hpp"
#include "routes.hpp"
#include "sync_body.hpp"

namespace lanjian::cloud::routes {
namespace {

// Leaves out the days outside the dates a record can hold: before kFirstDate, or after today
// anywhere on earth (a device whose clock runs far ahead). They are not refused, or every later
// sync of that record would be.
void drop_dates_out_of_range(SyncInput& body) {
  std::string latest =
      format_time(std::time(nullptr) + limits::kLatestDateAhead.count(), kDateKey, Zone::utc);
  std::erase_if(body.days,
                [&](const SentDay& d) { return d.date < limits::kFirstDate || d.date > latest; });
}

}  // namespace

std::string sync(Context& c, const ApiRequest& r) {
  auto caller = authenticate(c, r);
  SyncInput body = read_sync_body(r.body);
  drop_dates_out_of_range(body);
  auto merged = c.store.sync(caller.user.id, body);
  if (merged.full) refuse(413, msg::kRecordFull);
  // Written directly: the answer is the largest the service sends, and every date and word
  // key in it has passed the checks above, so none needs escaping.
  std::string out;
  out.reserve(r.body.size() + 4096);
  out += "{\"days\":{";
  bool first_date = true;
  for (const auto& day : merged.days) {
    out += first_date ? "\"" : ",\"";
    first_date = false;
    out += day.date;
    out += "\":[";
    bool first_key = true;
    for_each_word_key(day.keys, [&](std::string_view k) {
      out += first_key ? "\"" : ",\"";
      first_key = false;
      out += k;
      out += '"';
    });
    out += ']';
  }
  out += "},\"positions\":[";
  for (std::size_t i = 0; i < merged.positions.size(); ++i) {
    out += i ? ",[" : "[";
    out += std::to_string(merged.positions[i].index);
    out += ',';
    out += std::to_string(merged.positions[i].version);
    out += ']';
  }
  out += "],\"reviews\":{";
  for (std::size_t i = 0; i < merged.cards.size(); ++i) {
    out += i ? ",\"" : "\"";
    out += merged.cards[i].key;
    out += "\":";
    out += merged.cards[i].fields;
  }
  out += "},\"name\":";
  out += json(caller.user.name).dump();
  out += '}';
  return out;
}

}  // namespace lanjian::cloud::routes
