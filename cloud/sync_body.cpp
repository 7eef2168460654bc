// Reading a sync body: a fast reader for the usual shape, and an event reader that gives the
// refusal of every other body.
#include "sync_body.hpp"

#include <simdjson.h>

#include <cmath>
#include <memory>
#include <optional>

#include "limits.hpp"
#include "messages.hpp"

namespace lanjian::cloud {
namespace {

using nlohmann::json;

// The fields of a review card, read.
struct CardFields {
  std::string_view due;
  double stability = 0, difficulty = 0;
  std::int64_t reps = 0, lapses = 0, state = 0, last = 0;
};
constexpr std::size_t kCardFields = 7;

// The card of `key` as stored and answered, or false when a field is out of its bounds.
bool make_card(std::string_view key, const CardFields& f, Card& out) {
  auto count = [](std::int64_t v, std::int64_t limit) { return v >= 0 && v <= limit; };
  if (!valid_date(f.due) || !(f.stability > 0 && f.stability <= limits::kMaxStability) ||
      !(f.difficulty >= 1 && f.difficulty <= 10) || !count(f.reps, limits::kMaxCardCount) ||
      !count(f.lapses, limits::kMaxCardCount) || !count(f.state, limits::kMaxCardState) ||
      !count(f.last, limits::kMaxVersion))
    return false;
  // Every field is written anew (a date key needs no escaping), so what is stored and answered
  // is always this canonical array.
  out.key = std::string(key);
  out.fields = "[\"";
  out.fields += f.due;
  out.fields += "\",";
  out.fields += json(f.stability).dump();
  out.fields += ',';
  out.fields += json(f.difficulty).dump();
  for (auto v : {f.reps, f.lapses, f.state, f.last}) {
    out.fields += ',';
    out.fields += std::to_string(v);
  }
  out.fields += ']';
  out.last = f.last;
  return true;
}

// Reads a sync body event by event: `days` (date key to word keys) and `positions` ([entry
// index, version] pairs); other members are skipped. The first fault stops the reading with
// its refusal.
class SyncReader : public nlohmann::json_sax<json> {
 public:
  SyncInput body;
  std::optional<Refusal> refusal;

  bool null() override { return scalar(Scalar::null); }
  bool boolean(bool) override { return scalar(Scalar::other); }
  bool number_integer(number_integer_t v) override {
    return number(static_cast<long double>(v), true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return number(static_cast<long double>(v), true);
  }
  bool number_float(number_float_t v, const string_t&) override { return number(v, false); }
  bool string(string_t& v) override {
    if (top() == In::card) {
      if (card_items_ != 0) return fail(400, msg::kBadCard);
      card_due_ = std::move(v);
      card_.due = card_due_;
      ++card_items_;
      return true;
    }
    if (top() == In::day_list) {
      if (!valid_word_key(v)) return fail(400, msg::kBadKey);
      auto& day = body.days.back();
      if (day.count >= limits::kMaxKeysPerDate || ++total_keys_ > limits::kMaxSyncKeys)
        return fail(400, msg::kTooManyKeys);
      body.keys.push_back(body.texts.emplace_back(std::move(v)));
      ++day.count;
      return true;
    }
    return scalar(Scalar::other);
  }
  bool binary(binary_t&) override { return scalar(Scalar::other); }
  bool start_object(std::size_t) override {
    switch (top()) {
      case In::nothing:
        return push(In::top);
      case In::top:
        if (member_ == "days") return push(In::days);
        if (member_ == "positions") return fail(400, msg::kBadPositions);
        if (member_ == "reviews") return push(In::reviews);
        return push(In::skip);
      case In::skip:
        return push(In::skip);
      case In::days:
        return fail(400, field_error("days"));
      case In::day_list:
        return fail(400, msg::kBadKey);
      case In::reviews:
      case In::card:
        return fail(400, msg::kBadCard);
      default:
        return fail(400, msg::kBadPositions);
    }
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    switch (top()) {
      case In::nothing:
        return fail(400, msg::kNotObject);
      case In::top:
        if (member_ == "days") return fail(400, field_error("days"));
        if (member_ == "positions") return push(In::positions);
        if (member_ == "reviews") return fail(400, msg::kBadCard);
        return push(In::skip);
      case In::skip:
        return push(In::skip);
      case In::days:
        return push(In::day_list);
      case In::day_list:
        return fail(400, msg::kBadKey);
      case In::reviews:
        card_ = {};
        card_items_ = 0;
        return push(In::card);
      case In::card:
        return fail(400, msg::kBadCard);
      case In::positions:
        if (body.positions.size() >= static_cast<std::size_t>(limits::kBooks))
          return fail(400, msg::kTooManyBooks);
        pair_items_ = 0;
        body.positions.emplace_back();
        return push(In::pair);
      default:
        return fail(400, msg::kBadPositions);
    }
  }
  bool end_array() override {
    if (top() == In::pair && pair_items_ != 2) return fail(400, msg::kBadPositions);
    if (top() == In::card) {
      Card card;
      if (card_items_ != kCardFields || !make_card(card_key_, card_, card))
        return fail(400, msg::kBadCard);
      body.cards.push_back(std::move(card));
    }
    return pop();
  }
  bool key(string_t& k) override {
    if (top() == In::top) {
      member_ = k;
    } else if (top() == In::days) {
      if (!valid_date(k)) return fail(400, msg::kBadDate);
      if (body.days.size() >= limits::kMaxSyncDates) return fail(400, msg::kTooManyDates);
      body.days.push_back({body.texts.emplace_back(std::move(k)), body.keys.size(), 0});
    } else if (top() == In::reviews) {
      if (!valid_word_key(k)) return fail(400, msg::kBadKey);
      if (++cards_ > limits::kMaxSyncCards) return fail(400, msg::kTooManyCards);
      card_key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail(400, msg::kNotObject);
  }

 private:
  enum class In { nothing, top, days, day_list, positions, pair, reviews, card, skip };
  enum class Scalar { null, other };

  In top() const { return stack_.empty() ? In::nothing : stack_.back(); }
  bool push(In in) {
    stack_.push_back(in);
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
  bool fail(int status, std::string message) {
    refusal = Refusal{status, std::move(message)};
    return false;
  }
  bool scalar(Scalar kind) {
    switch (top()) {
      case In::nothing:
        return fail(400, msg::kNotObject);
      case In::top:
        if (kind == Scalar::null) return true;  // a null member counts as absent
        if (member_ == "days") return fail(400, field_error("days"));
        if (member_ == "positions") return fail(400, msg::kBadPositions);
        if (member_ == "reviews") return fail(400, msg::kBadCard);
        return true;
      case In::skip:
        return true;
      case In::reviews:
      case In::card:
        return fail(400, msg::kBadCard);
      case In::days:
        return fail(400, field_error("days"));
      case In::day_list:
        return fail(400, msg::kBadKey);
      default:
        return fail(400, msg::kBadPositions);
    }
  }
  bool number(long double v, bool integral) {
    if (top() == In::card) return card_number(v, integral);
    if (top() != In::pair) return scalar(Scalar::other);
    if (pair_items_ >= 2) return fail(400, msg::kBadPositions);
    auto& p = body.positions.back();
    if (pair_items_ == 0) {
      if (!(v >= 0 && v <= limits::kMaxEntryIndex) || (!integral && v != std::floor(v)))
        return fail(400, msg::kBadPositions);
      p.index = static_cast<std::int64_t>(v);
    } else {
      // A version is a time in milliseconds that a page computed: refusing an odd one would
      // refuse every later sync of that record, so a negative one counts as 0, a fraction is
      // rounded down, and one beyond what a page holds exactly counts as the largest it holds
      // (a page raises a version by one past the stored one, which at the top is one too far).
      p.version = v < 0                     ? 0
                  : v > limits::kMaxVersion ? limits::kMaxVersion
                                            : static_cast<std::int64_t>(std::floor(v));
    }
    ++pair_items_;
    return true;
  }

  // The fields after the due date: stability and difficulty, then four whole numbers.
  bool card_number(long double v, bool integral) {
    if (card_items_ == 0 || card_items_ >= kCardFields) return fail(400, msg::kBadCard);
    if (card_items_ <= 2) {
      (card_items_ == 1 ? card_.stability : card_.difficulty) = static_cast<double>(v);
    } else {
      if ((!integral && v != std::floor(v)) || !(v >= 0 && v <= limits::kMaxVersion))
        return fail(400, msg::kBadCard);
      std::int64_t* counts[] = {&card_.reps, &card_.lapses, &card_.state, &card_.last};
      *counts[card_items_ - 3] = static_cast<std::int64_t>(v);
    }
    ++card_items_;
    return true;
  }

  std::vector<In> stack_;
  std::string member_;
  int pair_items_ = 0;
  std::size_t total_keys_ = 0;
  std::string card_key_, card_due_;
  CardFields card_;
  std::size_t card_items_ = 0;
  std::size_t cards_ = 0;
};

// The usual sync body, read with simdjson: only `days`, `positions` and `reviews` members (or
// null), lists of word keys, [index, version] pairs of non-negative integers in range, and cards
// within their bounds. Answers false on
// anything else, valid or not, and on every fault, so that such bodies go through SyncReader,
// which then gives the same result or refusal as for any other body. The body's views point into
// the parser's strings, which the body keeps.
class FastSyncReader {
 public:
  bool read(const std::string& text, SyncInput& body) {
    auto parser = std::make_shared<simdjson::dom::parser>();
    simdjson::dom::element root;
    if (parser->parse(text).get(root) != simdjson::SUCCESS) return false;
    simdjson::dom::object members;
    if (root.get(members) != simdjson::SUCCESS) return false;
    for (auto [name, value] : members) {
      if (value.is_null()) continue;  // a null member counts as absent
      if (name == "days") {
        if (!days(value, body)) return false;
      } else if (name == "positions") {
        if (!positions(value, body)) return false;
      } else if (name == "reviews") {
        if (!reviews(value, body)) return false;
      } else {
        return false;
      }
    }
    body.backing = std::move(parser);
    return true;
  }

 private:
  bool days(simdjson::dom::element value, SyncInput& body) {
    simdjson::dom::object dates;
    if (value.get(dates) != simdjson::SUCCESS) return false;
    for (auto [date, list] : dates) {
      simdjson::dom::array keys;
      if (!valid_date(date) || body.days.size() >= limits::kMaxSyncDates ||
          list.get(keys) != simdjson::SUCCESS)
        return false;
      auto& day = body.days.emplace_back(SentDay{date, body.keys.size(), 0});
      for (simdjson::dom::element item : keys) {
        std::string_view key;
        if (item.get(key) != simdjson::SUCCESS || !valid_word_key(key)) return false;
        if (day.count >= limits::kMaxKeysPerDate || ++total_keys_ > limits::kMaxSyncKeys)
          return false;
        body.keys.push_back(key);
        ++day.count;
      }
    }
    return true;
  }

  // A non-negative integer written without fraction or exponent.
  static bool integer(simdjson::dom::element value, std::int64_t limit, std::int64_t& out) {
    if (!value.is_int64() || value.get(out) != simdjson::SUCCESS) return false;
    return out >= 0 && out <= limit;
  }

  bool positions(simdjson::dom::element value, SyncInput& body) {
    simdjson::dom::array pairs;
    if (value.get(pairs) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element item : pairs) {
      simdjson::dom::array pair;
      if (body.positions.size() >= static_cast<std::size_t>(limits::kBooks) ||
          item.get(pair) != simdjson::SUCCESS || pair.size() != 2)
        return false;
      Position p;
      if (!integer(pair.at(0).value_unsafe(), limits::kMaxEntryIndex, p.index) ||
          !integer(pair.at(1).value_unsafe(), limits::kMaxVersion, p.version))
        return false;
      body.positions.push_back(p);
    }
    return true;
  }

  bool reviews(simdjson::dom::element value, SyncInput& body) {
    simdjson::dom::object cards;
    if (value.get(cards) != simdjson::SUCCESS) return false;
    for (auto [key, item] : cards) {
      simdjson::dom::array list;
      if (!valid_word_key(key) || body.cards.size() >= limits::kMaxSyncCards ||
          item.get(list) != simdjson::SUCCESS || list.size() != kCardFields)
        return false;
      CardFields f;
      std::int64_t* counts[] = {&f.reps, &f.lapses, &f.state, &f.last};
      if (list.at(0).value_unsafe().get(f.due) != simdjson::SUCCESS ||
          list.at(1).value_unsafe().get(f.stability) != simdjson::SUCCESS ||
          list.at(2).value_unsafe().get(f.difficulty) != simdjson::SUCCESS)
        return false;
      for (std::size_t i = 0; i < 4; ++i)
        if (!integer(list.at(3 + i).value_unsafe(), limits::kMaxVersion, *counts[i])) return false;
      Card card;
      if (!make_card(key, f, card)) return false;
      body.cards.push_back(std::move(card));
    }
    return true;
  }

  std::size_t total_keys_ = 0;
};

}  // namespace

bool read_sync_body_fast(const std::string& text, SyncInput& body) {
  body.keys.reserve(text.size() / 8);
  return FastSyncReader().read(text, body);
}

SyncInput read_sync_body_events(const std::string& text) {
  SyncReader reader;
  bool ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  if (reader.refusal) throw *reader.refusal;
  if (!ok) refuse(400, msg::kNotObject);
  return std::move(reader.body);
}

SyncInput read_sync_body(const std::string& text) {
  {
    SyncInput body;
    if (read_sync_body_fast(text, body)) return body;
  }
  return read_sync_body_events(text);
}

}  // namespace lanjian::cloud
