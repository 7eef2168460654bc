// The store's tables and how a store of an earlier release is brought up to them.
#pragma once

#include "sql_conn.hpp"

namespace lanjian::cloud::detail {

enum class Dialect { sqlite, postgres };

// The schema version this release makes and reads; a store records its own in `schema_version`.
int latest_schema_version();

// Makes the tables of an empty store, or brings a store of an earlier release forward, in one
// write transaction (taken here). A store recorded at a version newer than this release's is
// refused with a StoreError and left exactly as it was.
void migrate(Conn& c, Dialect d);

}  // namespace lanjian::cloud::detail
