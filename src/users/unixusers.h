// The host's login users: every /etc/passwd entry whose uid is at least UID_MIN of
// /etc/login.defs (1000 when it gives none). Both files are read afresh on every
// NewUnixUsersList call; calls share no state and may run on any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "helpers/fs.h"
#include "helpers/strings.h"

namespace vq::users {

inline constexpr int64_t kDefaultMinUID = 1000;

// The two host files; tests point them elsewhere.
struct UserFiles {
    std::string passwd = "/etc/passwd";
    std::string loginDefs = "/etc/login.defs";
};

// One /etc/passwd entry.
struct uuser {
    std::string userName;
    std::string password;  // field 2 as written, normally a placeholder
    int64_t uid = 0;
    int64_t gid = 0;
    std::string gecos;
    std::string home;
    std::string shell;
};

// The entries in file order.
class Users {
public:
    Users() = default;
    explicit Users(std::vector<uuser> entries) : entries_(std::move(entries)) {}
    // The user names, sorted by byte value, duplicates kept; empty (never absent) when none.
    std::vector<std::string> GetUsersList() const;
    const std::vector<uuser>& Entries() const { return entries_; }

private:
    std::vector<uuser> entries_;
};

// The files are read through fs.
Users NewUnixUsersList(helpers::FileOps& fs, const UserFiles& files);

// The useful lines of a file, one at a time: trimmed of white space, without blank lines and
// "#" comments. A line longer than 64 KiB ends the reading as if the file ended there. A file
// that cannot be opened logs "error reading file" and gives no lines. The file is read whole
// and closed before the first line is given, so a scanner holds no descriptor.
class scanner {
public:
    scanner(helpers::FileOps& fs, const std::string& path);
    scanner(const scanner&) = delete;
    scanner& operator=(const scanner&) = delete;
    // The next line, or nothing at the end.
    std::optional<std::string> Next();

private:
    std::string text_;
    helpers::LineSplitter lines_{{}};
};

int64_t getMinUID(helpers::FileOps& fs, const std::string& loginDefsPath);

// The entry of one passwd line; nothing when the line does not belong in the list (a "+" or
// "-" compatibility entry, or a uid below the minimum).
core::Result<std::optional<uuser>> parseLine(const std::string& line, int64_t minUID);

}  // namespace vq::users
