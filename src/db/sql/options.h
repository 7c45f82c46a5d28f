// Connection strings of the SQL layer: "file:" + path + "?" + options, handed to SQLite as a URI
// file name, plus the options that this layer applies to each new connection itself. Parsing is
// a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vq::db::sql {

struct ConnOptions {
    std::string uri;   // what sqlite3_open_v2 receives (URI form when the string began with "file:")
    std::string path;  // the database file's path, percent-decoded; empty for in-memory databases
    std::string mode;  // SQLite's URI "mode": "ro", "rw", "rwc", "memory" or empty
    std::optional<std::string> journalMode;  // _journal_mode / _journal, upper case
    std::optional<int> synchronous;          // _synchronous / _sync: 0..3
    std::string beginStatement = "BEGIN";    // _txlock: BEGIN, BEGIN IMMEDIATE, BEGIN EXCLUSIVE
    int busyTimeoutMs = 5000;                // _busy_timeout / _timeout
    // _foreign_keys / _fk. A string that leaves the switch out still gets enforcement: the
    // service's deletes rely on the cascades.
    bool foreignKeys = true;
    // Set by the caller, not by the string: PRAGMA mmap_size, PRAGMA wal_autocheckpoint,
    // PRAGMA cache_size (in KiB) and PRAGMA journal_size_limit (bytes) of each new connection.
    std::optional<int64_t> mmapSize;
    std::optional<int> walAutoCheckpoint;
    std::optional<int64_t> cacheKiB;
    std::optional<int64_t> journalSizeLimit;

    bool readOnly() const { return mode == "ro"; }
    // True when opening may create the file (SQLite's default and "rwc").
    bool mayCreate() const { return mode.empty() || mode == "rwc"; }
};

core::Result<ConnOptions> ParseConnString(std::string_view connString);

// "file:" and the path as a URI file name: the characters that a URI gives a meaning ("%", "?",
// "#") are escaped, so an option string can follow.
std::string FileURI(std::string_view path);

}  // namespace vq::db::sql
