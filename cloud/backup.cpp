// A consistent copy of a live SQLite store through SQLite's online backup.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "admin_cli.hpp"
#include "store.hpp"

namespace lanjian::cloud {
namespace {

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

void open(Db& d, const std::string& path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &d.db, flags, nullptr) != SQLITE_OK)
    throw StoreError("cannot open " + path + ": " +
                     (d.db ? sqlite3_errmsg(d.db) : "out of memory"));
  sqlite3_busy_timeout(d.db, 10'000);
}

}  // namespace

void backup_sqlite(const std::string& db_path, const std::string& file) {
  struct stat from {
  }, to{};
  if (::stat(db_path.c_str(), &from) != 0) throw StoreError("no store at " + db_path);
  if (::stat(file.c_str(), &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino)
    throw StoreError("the copy would replace the store itself");

  Db source;
  // Not SQLITE_OPEN_CREATE: a mistyped path must not become an empty store.
  open(source, db_path, SQLITE_OPEN_READWRITE);

  // The copy holds password hashes: readable by its owner only, made beside its final name and
  // renamed into place when complete.
  std::string part = file + ".part";
  ::unlink(part.c_str());
  int fd = ::open(part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("cannot create " + part);
  ::close(fd);
  try {
    Db target;
    open(target, part, SQLITE_OPEN_READWRITE);
    sqlite3_backup* b = sqlite3_backup_init(target.db, "main", source.db, "main");
    if (!b) throw StoreError(std::string("backup failed: ") + sqlite3_errmsg(target.db));
    // All pages in one step: one read transaction, so one moment of the store. A reader of a
    // store in WAL mode does not hold up its writers.
    int rc;
    for (int tries = 0; (rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED;
         ++tries) {
      if (tries == 100) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw StoreError(std::string("backup failed: ") + sqlite3_errstr(rc));
    char* err = nullptr;
    // The copy starts as a store of its own: its log folded into the file, nothing else beside it.
    if (sqlite3_exec(target.db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err) !=
        SQLITE_OK) {
      std::string why = err ? err : "?";
      sqlite3_free(err);
      throw StoreError("backup failed: " + why);
    }
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    throw StoreError("cannot rename the copy to " + file);
  }
}

}  // namespace lanjian::cloud
