/*
 * Builds the list of the host's login users from the passwd file, leaving out uids below the
 * minimum that getMinUID takes from the login definitions. Both files go through scanner, which
 * loads the whole text when constructed and then hands out the useful lines. parseLine turns a
 * passwd line into an entry, a skip or an error. A malformed line costs only itself: it is logged
 * and the reading goes on.
 */
#include "users/unixusers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "instr/log/log.h"
#include "helpers/fs.h"
#include "helpers/strings.h"

namespace vq::users {

namespace log = instr::log;
using core::Error;
using core::Fail;

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr const char* kPasswdName = "/etc/passwd";

// A decimal integer with an optional sign, as the host files write them.
core::Result<int64_t> parseInt(std::string_view s) {
    // from_chars takes no sign for an unsigned type, so one sign is removed first; a second one,
    // as in "+-5", is then invalid syntax.
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // On overflow from_chars still moves p past all the digits, so "99999999999999999999" goes on
    // to the range check, while "12x" stops at the x and fails here.
    if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
        return Fail(fmt::format("parsing \"{}\": invalid syntax", s));
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus
    // sign.
    uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    if (ec == std::errc::result_out_of_range || v > limit)
        return Fail(fmt::format("parsing \"{}\": value out of range", s));
    // Negating in unsigned arithmetic avoids signed overflow for the lowest value, whose magnitude
    // 2^63 does not fit int64_t.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

scanner::scanner(helpers::FileOps& fs, const std::string& path) {
    auto text = helpers::ReadWholeFile(fs, path);
    if (!text) {
        // Only a file that cannot be opened is worth a line; one that cannot be read (a
        // directory) just gives no lines.
        if (text.error().Message().starts_with("open "))
            log::Instance().Error("error reading file", {log::String("name", path), log::Err(text.error())});
        return;
    }
    text_ = std::move(*text);
    // Split the member, not the local text, whose content has just been moved away.
    lines_ = helpers::LineSplitter(text_);
}

std::optional<std::string> scanner::Next() {
    while (auto raw = lines_.Next()) {
        // A line too long to be an entry ends the reading, as if the file ended there.
        if (raw->size() > kMaxLine) break;
        std::string_view line = *raw;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = helpers::TrimSpace(line);
        if (line.empty() || line[0] == '#') continue;
        return std::string(line);
    }
    // Dropping the rest of the text keeps a later call from resuming behind an over-long line.
    lines_ = helpers::LineSplitter({});
    return std::nullopt;
}

int64_t getMinUID(helpers::FileOps& fs, const std::string& loginDefsPath) {
    scanner sc(fs, loginDefsPath);
    while (auto line = sc.Next()) {
        // rfind with position 0 tests only the start of the line, so "SYS_UID_MIN 100" is passed
        // over. The first match decides; later ones are not looked at.
        if (line->rfind("UID_MIN", 0) != 0) continue;
        std::vector<std::string_view> fields;
        std::string_view rest = *line;
        for (;;) {
            size_t b = rest.find_first_not_of(" \t\n\v\f\r");
            if (b == std::string_view::npos) break;
            rest.remove_prefix(b);
            size_t e = rest.find_first_of(" \t\n\v\f\r");
            fields.push_back(rest.substr(0, e));
            if (e == std::string_view::npos) break;
            rest.remove_prefix(e);
        }
        // Only a name and one value are accepted: "UID_MIN 500 # x" splits into four fields and
        // gives the default, without a log line.
        if (fields.size() != 2) return kDefaultMinUID;
        auto v = parseInt(fields[1]);
        if (!v) {
            log::Instance().Error("error parsing UID_MIN",
                                  {log::String("value", std::string(fields[1])), log::Err(v.error())});
            return kDefaultMinUID;
        }
        return *v;
    }
    return kDefaultMinUID;
}

core::Result<std::optional<uuser>> parseLine(const std::string& line, int64_t minUID) {
    if (!line.empty() && (line[0] == '+' || line[0] == '-')) return std::optional<uuser>{};
    std::vector<std::string> f = helpers::Split(line, ':');
    if (f.size() != 7)
        return Fail(fmt::format("unexpected '{}' file format, found {} entries", kPasswdName, f.size()));
    auto uid = parseInt(f[2]);
    if (!uid) return Fail(core::Wrapf(uid.error(), "unexpected UID '{}'", f[2]));
    // This check comes before the gid is parsed, so a bad gid on an account below the minimum is
    // not reported.
    if (*uid < minUID) return std::optional<uuser>{};
    auto gid = parseInt(f[3]);
    if (!gid) return Fail(core::Wrapf(gid.error(), "unexpected GID '{}'", f[3]));
    return std::optional<uuser>(uuser{f[0], f[1], *uid, *gid, f[4], f[5], f[6]});
}

std::vector<std::string> Users::GetUsersList() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& u : entries_) names.push_back(u.userName);
    std::sort(names.begin(), names.end());
    return names;
}

Users NewUnixUsersList(helpers::FileOps& fs, const UserFiles& files) {
    scanner passwd(fs, files.passwd);
    int64_t minUID = getMinUID(fs, files.loginDefs);
    std::vector<uuser> out;
    while (auto line = passwd.Next()) {
        auto entry = parseLine(*line, minUID);
        if (!entry) {
            log::Instance().Warn("skipping malformed passwd line",
                                 {log::String("name", kPasswdName), log::Err(entry.error())});
            continue;
        }
        // The outer result tells an error from success; the inner optional is empty for a line
        // that is valid but not listed.
        if (*entry) out.push_back(std::move(**entry));
    }
    return Users(std::move(out));
}

}  // namespace vq::users
