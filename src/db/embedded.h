// The migration files compiled into the executable (generated at build time from
// src/db/migrations/<set>/*.sql). Read-only data, safe from any thread.
#pragma once

#include <cstddef>
#include <span>

namespace vq::db {

struct EmbeddedFile {
    const char* set;   // the directory under migrations/: "am" or "quarantine"
    const char* name;  // the file name, such as "0029_merged_v2_0_0.sql"
    const char* data;
    size_t size;
};

// Sorted by set, then by name.
std::span<const EmbeddedFile> EmbeddedMigrationFiles();

}  // namespace vq::db
