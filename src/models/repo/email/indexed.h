// Which e-mail ids the index knows: the cleaner asks it before it removes a message file that
// looks left behind, so that a file with a row is never touched. Reads the quarantine
// database's read-only pool only; may be called from any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/db.h"

namespace vq::models::repo::email {

// The ids among `ids` that an eh row names, compared exactly. Long lists are asked in parts
// of at most MaxStatementValues() ids each.
core::Result<std::set<std::string>> IndexedEmailIDs(const db::Handles& db, const std::vector<std::string>& ids);

}  // namespace vq::models::repo::email
