// The small connection layer under the store: the SQL of the store is written once, with "?"
// placeholders, and runs on either database through these connections. Every value reaches the
// database as a bound parameter, never as part of the statement text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store.hpp"

namespace lanjian::cloud::detail {

using Param = std::variant<std::int64_t, std::string_view>;
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// A unique or primary-key constraint refused a row (a taken name, a second friend item).
struct ConstraintViolation : StoreError {
  using StoreError::StoreError;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Rows query(const std::string& sql, std::initializer_list<Param> params) = 0;
  // Starts a transaction that will write: SQLite takes the write lock at once (BEGIN IMMEDIATE)
  // so two writers never deadlock on an upgrade.
  virtual void begin_write() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  // Inside a write transaction: holds the account's row until commit, so two syncs of one
  // account run one after the other. SQLite's write lock already does this.
  virtual void lock_user(std::int64_t user) = 0;
  // Inside a write transaction: holds `key` until commit, so two transactions on one key run one
  // after the other. SQLite's write lock already does this.
  virtual void lock_key(std::string_view key) = 0;
};

// Creates a missing database file readable by its owner only: it holds password hashes (SQLite
// gives its -wal and -shm files the same mode). Call before opening the first connection.
void create_sqlite_file(const std::string& path);
std::unique_ptr<Conn> open_sqlite(const std::string& path);
std::unique_ptr<Conn> open_postgres(const std::string& url);

}  // namespace lanjian::cloud::detail
