// A store held in memory for the fuzz harnesses: the same answers as the SQL store for one
// process, with the real merge rule, and a fresh one per input so that every input starts from
// the same accounts.
#pragma once

#include <map>
#include <set>

#include "store.hpp"

namespace lanjian::cloud::fuzz {

class MemoryStore : public Store {
 public:
  std::optional<User> user_by_name(std::string_view name_key) override;
  std::optional<User> user_by_id(std::int64_t id) override;
  std::optional<std::int64_t> create_user(std::string_view name, std::string_view name_key,
                                          std::string_view password_hash,
                                          std::int64_t now_ms) override;
  Outcome rename(std::int64_t user, std::string_view name, std::string_view name_key) override;
  void set_password(std::int64_t user, std::string_view password_hash,
                    std::string_view keep_token) override;
  void set_disabled(std::int64_t user, bool disabled) override;
  std::vector<User> users() override;
  void add_token(std::string_view token_hash, std::int64_t user, std::int64_t now_ms) override;
  std::optional<User> user_by_token(std::string_view token_hash, std::int64_t now_ms) override;
  void delete_token(std::string_view token_hash) override;
  SyncResult sync(std::int64_t user, const SyncInput& sent) override;
  std::size_t day_count(std::int64_t user, std::string_view date) override;
  Outcome invite(std::int64_t from, std::int64_t to, std::int64_t now_ms) override;
  std::optional<FriendItem> friend_item(std::int64_t id) override;
  void accept(std::int64_t id) override;
  void remove_friend(std::int64_t id) override;
  std::vector<FriendView> friends(std::int64_t user) override;
  std::optional<std::int64_t> add_event(std::string_view key, int limit, std::int64_t since_ms,
                                        std::int64_t now_ms) override;
  void remove_event(std::int64_t id) override;
  void clear_events(std::string_view key) override;
  void forget_events(std::int64_t before_ms) override;
  std::int64_t add_message(std::int64_t sender, std::int64_t recipient, std::string_view body,
                           std::int64_t ts) override;
  ChatPage chat(std::int64_t reader, std::int64_t other, std::optional<std::int64_t> before,
                int page_size) override;

  // The stored state of an account, as a sync that sends nothing answers it.
  SyncResult state(std::int64_t user) const;

 private:
  struct Event {
    std::string key;
    std::int64_t at;
  };
  struct StoredMessage {
    Message m;
    std::int64_t recipient;
    bool read;
  };
  std::map<std::int64_t, User> users_;
  std::map<std::string, std::int64_t, std::less<>> names_;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>>
      tokens_;  // user, renewed
  std::map<std::int64_t, SyncResult> records_;
  std::map<std::int64_t, FriendItem> friends_;
  std::map<std::int64_t, Event> events_;
  std::map<std::int64_t, StoredMessage> messages_;
  std::int64_t next_id_ = 1;
};

}  // namespace lanjian::cloud::fuzz
