/*
 * Splits a path into segments, resolves them on a stack and joins what remains; the other helpers
 * build on that routine, so they agree on one normal form. The file system is not consulted, so
 * symlinks are not followed.
 */
#include "db/paths.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace vq::db {

std::string CleanPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." removes the segment before it. With nothing to remove it is kept in a
            // relative path and dropped under the root: "a/../../b" gives "../b", "/../b" gives
            // "/b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(seg);
            continue;
        }
        parts.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return "";
    if (a.empty()) return CleanPath(b);
    if (b.empty()) return CleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return CleanPath(s);
}

std::string DirPath(std::string_view p) {
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash stays in the cut so that "/a" gives "/"; without it the empty rest would clean to
    // ".".
    return CleanPath(p.substr(0, slash + 1));
}

core::Result<std::string> MessageFilePath(std::string_view root, std::string_view id) {
    constexpr size_t kIdSize = 36;
    bool ok = id.size() >= kIdSize;
    for (char c : id)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) ok = false;
    if (!ok) return core::Fail(fmt::format("wrong hash '{}', should be size of {}", id, kIdSize));
    return JoinPath(JoinPath(JoinPath(root, id.substr(0, 2)), id.substr(2, 2)), id);
}

}  // namespace vq::db
