// The subcommands of lanjian-cloud for an administrator at the shell: accounts and backups, on
// the same store as a running service.
#pragma once

#include <string>
#include <vector>

namespace lanjian::cloud {

// True when `word` names a subcommand.
bool is_subcommand(const std::string& word);
// Runs the subcommand args[0] with the rest of args; answers the exit status.
int run_subcommand(const std::vector<std::string>& args);

// Copies the SQLite store at `db_path` to `file` in one read transaction, so the copy is the
// store as it was at one moment while writers go on. The copy appears at `file` complete or
// not at all. Throws StoreError.
void backup_sqlite(const std::string& db_path, const std::string& file);

}  // namespace lanjian::cloud
