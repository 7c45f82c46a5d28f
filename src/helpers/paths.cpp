/*
 * Builds cleaned paths from ids and path pieces by text alone, so symbolic links are not resolved.
 * Both builders stop at checkId's error before they cut the id; JoinPath then glues the pieces and
 * hands the text to CleanPath, which settles "." and "..". DirPath ends in CleanPath too.
 */
#include "helpers/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "helpers/fs.h"

namespace vq::helpers {

namespace {

bool isIdChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

core::Status checkId(std::string_view id) {
    // The length test keeps the builders' substr calls in range. Neither "/" nor "." passes
    // isIdChar, so an id cannot add a segment or a "..".
    bool ok = id.size() >= kIdLength;
    for (size_t i = 0; ok && i < id.size(); ++i) ok = isIdChar(id[i]);
    if (!ok) return core::Fail(fmt::format("wrong hash '{}', should be size of {}", id, kIdLength));
    return core::Ok();
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // With no segment left to remove, ".." is dropped under "/" but kept in a relative
            // path: "/a/../../b" gives "/b", "a/../../b" gives "../b".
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

std::string DirPath(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Keeping the slash makes "/a" give "/" rather than ".".
    return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
    std::string joined;
    for (auto e : elems) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    // When all elements are empty the result is an empty string, not CleanPath's ".".
    return joined.empty() ? std::string() : CleanPath(joined);
}

core::Result<std::string> BuildDirPath(std::string_view root, std::string_view id) {
    VQ_TRY(checkId(id));
    return JoinPath({root, id.substr(0, 2), id.substr(2, 2)});
}

core::Result<std::string> BuildFilePath(std::string_view root, std::string_view id) {
    VQ_TRY(checkId(id));
    return JoinPath({root, id.substr(0, 2), id.substr(2, 2), id});
}

}  // namespace vq::helpers
