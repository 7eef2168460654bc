// Fuzzes the requests of every call of the service: raw bytes read as the HTTPS front reads them
// (in pieces, into a buffer capped as the front's, with its parser limits), then the door's
// refusals, the dispatch and the handlers, over a store in memory that starts from the same few
// accounts for each input. Nothing is thrown out of the reading (a throw is a crash here, as it
// ended the service there); a failed read is refused as the front refuses it; no call answers
// 5xx; every answer is a JSON object, a refusal carries its message, and a success carries the
// fields the page relies on. A sync that succeeds loses nothing that was stored and holds every
// key sent for a date the record can hold.
//
// The first byte picks who calls (the learner, the learner's friend, the administrator, someone
// with a token of the wrong form, nobody: the request's own Authorization is replaced), the
// second the size of the pieces the bytes arrive in, the rest is the request as sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "http_request.hpp"
#include "limits.hpp"
#include "memory_store.hpp"
#include "merge.hpp"
#include "secrets.hpp"
#include "service.hpp"
#include "sync_body.hpp"

using namespace lanjian::cloud;
using nlohmann::json;

namespace {

struct World {
  fuzz::MemoryStore store;
  std::vector<std::string> tokens;  // of the administrator, the learner, the friend
  std::int64_t learner = 0;
};

std::int64_t account(World& w, const std::string& name) {
  auto id =
      *w.store.create_user(name, name_key(name), hash_password("password of " + name), now_ms());
  std::string token = new_token();
  w.store.add_token(*token_hash(token), id, now_ms());
  w.tokens.push_back(token);
  return id;
}

// The administrator, a learner with a record, a friend of the learner with a chat, and a
// request to the learner from a third account.
void populate(World& w) {
  account(w, "chief");
  w.learner = account(w, "learner");
  std::int64_t buddy = account(w, "buddy");
  std::int64_t asker = *w.store.create_user("asker", "asker", hash_password("x"), now_ms());
  w.store.invite(w.learner, buddy, now_ms());
  w.store.accept(w.store.friends(w.learner).at(0).item.id);
  w.store.invite(asker, w.learner, now_ms());
  for (int i = 0; i < 3; ++i)
    w.store.add_message(buddy, w.learner, "hello " + std::to_string(i), now_ms());
  const std::string record = "{\"days\":{\"2024-02-29\":[\"0-1\",\"3-9\"],\"" + today_key() +
                             "\":[\"1-2\"]},\"positions\":[[5,1700000000000],[0,0],[9,3]]}";
  w.store.sync(w.learner, read_sync_body(record));
}

// A connection's bytes, handed out in pieces as a socket would.
struct Piecewise {
  std::string_view rest;
  std::size_t piece;
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (rest.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(rest.data(), std::min(piece, rest.size())));
    rest.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

bool is_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

void check_sync_answer(World& w, const SyncResult& before, const std::string& sent,
                       const json& answer) {
  if (!answer["days"].is_object() || !answer["positions"].is_array() ||
      answer["positions"].size() != static_cast<std::size_t>(limits::kBooks) ||
      !is_text(answer["name"]))
    std::abort();
  for (const auto& p : answer["positions"])
    if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_integer())
      std::abort();
  // What was stored is still there, in its order, at the start of each list.
  for (const StoredDay& d : before.days) {
    const json& list = answer["days"][d.date];
    std::size_t i = 0;
    for_each_word_key(d.keys, [&](std::string_view k) {
      if (i >= list.size() || list[i++] != k) std::abort();
    });
  }
  // Every key sent for a date from 2000 to today is in the answer.
  SyncInput body = read_sync_body(sent);
  const std::string today = today_key();
  for (const SentDay& d : body.days) {
    if (d.date < limits::kFirstDate || d.date > today) continue;
    const json& list = answer["days"][std::string(d.date)];
    for (std::size_t i = 0; i < d.count; ++i)
      if (std::find(list.begin(), list.end(), body.keys[d.first + i]) == list.end()) std::abort();
  }
  (void)w;
}

void check_success(const std::string& path, const json& a) {
  if (path == "/api/register" || path == "/api/login") {
    if (!is_text(a["token"]) || !is_text(a["name"]) || !is_text(a["id"]) ||
        !a["admin"].is_boolean())
      std::abort();
  } else if (path == "/api/profile") {
    if (!is_text(a["name"])) std::abort();
  } else if (path == "/api/friends") {
    for (const auto& item : a.at("items"))
      if (!item["id"].is_number_integer() || !is_text(item["name"]) || !is_text(item["sender"]) ||
          !item["accepted"].is_boolean() || !item["unread"].is_number_integer())
        std::abort();
  } else if (path == "/api/chat") {
    if (!a["today"].is_number_integer() || !a["more"].is_boolean()) std::abort();
    std::int64_t last = 0;
    for (const auto& m : a.at("items")) {
      if (!m["id"].is_number_integer() || m["id"].get<std::int64_t>() <= last ||
          !is_text(m["sender"]) || !is_text(m["body"]) || !m["ts"].is_number_integer())
        std::abort();
      last = m["id"];
    }
  } else if (path == "/api/admin/users") {
    for (const auto& u : a.at("users"))
      if (!is_text(u["id"]) || !is_text(u["name"]) || !u["admin"].is_boolean() ||
          !u["disabled"].is_boolean())
        std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  if (size < 2) return 0;
  const unsigned who = data[0] % 5;
  Piecewise in{std::string_view(reinterpret_cast<const char*>(data + 2), size - 2),
               (data[1] + 1u) * 64u};
  boost::beast::flat_buffer buffer(limits::kMaxUnparsedBytes);
  RequestParser parser;
  set_request_limits(parser);
  boost::system::error_code ec;
  http::read(in, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::buffer_overflow && buffer.size() < limits::kMaxUnparsedBytes / 2)
      std::abort();  // refused as too long well inside the cap
    if (auto refused = refusal_for_read_error(ec))
      if (refused->status != 400 && refused->status != 413) std::abort();
    return 0;
  }
  HttpRequest http_request = parser.release();
  Door door = to_call(http_request);
  if (door.refused) {
    if (door.refused->status != 400 && door.refused->status != 404 && door.refused->status != 405)
      std::abort();
    return 0;
  }

  World w;
  populate(w);
  Service service(w.store, "chief");
  ApiRequest request = std::move(door.call);
  request.authorization.clear();
  if (who < 3) request.authorization = "Bearer " + w.tokens[(who + 1) % 3];
  if (who == 3) request.authorization = "Bearer not-a-token";
  request.client = "192.0.2.1";
  const SyncResult before = w.store.state(w.learner);

  ApiReply reply = service.handle(request);
  if (reply.status >= 500 || reply.status < 200) std::abort();
  json answer = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) std::abort();
  if (reply.status != 200) {
    if (!is_text(answer["error"])) std::abort();
    return 0;
  }
  check_success(request.path, answer);
  if (request.path == "/api/sync" && who == 0) check_sync_answer(w, before, request.body, answer);
  return 0;
}
