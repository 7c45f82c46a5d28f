#include "config/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/decode.h"
#include "config/settings.h"
#include "core/gofmt.h"
#include "core/utf8.h"
#include "helpers/paths.h"
#include "helpers/strings.h"

namespace json = boost::json;

namespace vq::config {

namespace {

std::vector<const json::key_value_pair*> sortedMembers(const json::object& o) {
    std::vector<const json::key_value_pair*> out;
    for (const auto& m : o) out.push_back(&m);
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    return out;
}

std::string dotted(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& p : path) {
        if (!out.empty()) out += '.';
        out += p;
    }
    return core::Quote(out);
}

core::Error refusal(const core::Error& reason, std::string_view format, const std::vector<std::string>& path) {
    return core::Wrapf(reason, "{}: key {}", format, dotted(path));
}

// Whether a whole float at an integer or a duration key must be written as its exact integer:
// from 2^53 on, the shortest digits that name the float are not its value, and an integer key
// would read them back as another number.
std::optional<int64_t> exactWholeNumber(const json::value& v, const std::vector<std::string>& path) {
    if (!v.is_double()) return std::nullopt;
    double d = v.get_double();
    if (!(std::fabs(d) >= 9007199254740992.0 && d == std::trunc(d) && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0))
        return std::nullopt;
    FieldType t = FieldTypeOf(path);
    if (t != FieldType::Integer && t != FieldType::Duration) return std::nullopt;
    return static_cast<int64_t>(d);
}

core::Status checkTaken(std::string_view format, const json::value& v, const std::vector<std::string>& path) {
    if (auto why = KindNotTaken(path, v))
        return core::Fail(core::Error::WrapText(ErrKindNotTaken, fmt::format("{}: key {}: {}", format, dotted(path), *why)));
    return core::Ok();
}

// ---- YAML ----

// A text that would read back as another type, or that ends in a carriage return, which the
// emitter leaves plain and the reader then takes, with the newline after it, as the line's end.
bool needsYamlQuotes(const std::string& s) {
    return !ResolveYamlScalar(s).is_string() || (!s.empty() && s.back() == '\r');
}

// The reader takes a key without "? " only when it is at most 1024 characters as written,
// quotes and escapes included, while the emitter counts the text's own bytes.
bool needsLongKey(const std::string& k, bool quoted) {
    if (k.size() * 4 + 2 <= 1024) return false;  // no escape is longer than four characters a byte
    YAML::Emitter alone;
    if (quoted) alone << YAML::DoubleQuoted;
    alone << k;
    return alone.size() > 1024;
}

core::Status emitYaml(YAML::Emitter& out, const json::value& v, std::vector<std::string>& path) {
    switch (v.kind()) {
        case json::kind::null: out << YAML::Null; break;
        case json::kind::bool_: out << v.get_bool(); break;
        case json::kind::int64: out << static_cast<long long>(v.get_int64()); break;
        case json::kind::uint64: out << static_cast<unsigned long long>(v.get_uint64()); break;
        case json::kind::double_: {
            double d = v.get_double();
            std::string t;
            if (std::isnan(d)) t = ".nan";
            else if (std::isinf(d)) t = d > 0 ? ".inf" : "-.inf";
            else {
                t = DecimalText(d);
                if (t.find('.') == std::string::npos) t += ".0";  // keeps it a float on reading
            }
            out << t;
            break;
        }
        case json::kind::string: {
            std::string s(v.get_string());
            // The emitter would put U+FFFD in place of the bytes.
            if (!core::IsValidUtf8(s)) return core::Fail(refusal(ErrNotUtf8, "yaml", path));
            if (needsYamlQuotes(s)) out << YAML::DoubleQuoted;
            out << s;
            break;
        }
        case json::kind::array:
            out << YAML::BeginSeq;
            for (const auto& item : v.get_array()) VQ_TRY(emitYaml(out, item, path));
            out << YAML::EndSeq;
            break;
        case json::kind::object:
            out << YAML::BeginMap;
            for (const auto* m : sortedMembers(v.get_object())) {
                std::string k(m->key());
                path.push_back(k);
                if (!core::IsValidUtf8(k)) return core::Fail(refusal(ErrNotUtf8, "yaml", path));
                out << YAML::Key;
                bool quoted = needsYamlQuotes(k);
                if (needsLongKey(k, quoted)) out << YAML::LongKey;
                if (quoted) out << YAML::DoubleQuoted;
                out << k << YAML::Value;
                VQ_TRY(emitYaml(out, m->value(), path));
                path.pop_back();
            }
            out << YAML::EndMap;
            break;
    }
    return core::Ok();
}

core::Result<std::string> encodeYaml(const json::value& tree) {
    YAML::Emitter out;
    std::vector<std::string> path;
    VQ_TRY(emitYaml(out, tree, path));
    if (!out.good()) return core::Fail("yaml: " + out.GetLastError());
    std::string s = out.c_str();
    s += '\n';
    return s;
}

// ---- JSON ----

// path: the key of v; atKey: v is the key's value itself, not an item of its list.
core::Status writeJson(std::string& out, const json::value& v, int depth, std::vector<std::string>& path, bool atKey) {
    auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
    if (atKey) VQ_TRY(checkTaken("json", v, path));
    switch (v.kind()) {
        case json::kind::double_: {
            double d = v.get_double();
            if (!std::isfinite(d))
                return core::Fail(core::Error::WrapText(ErrNotFinite, fmt::format("json: key {}: unsupported value: {}", dotted(path), DecimalText(d))));
            if (auto n = atKey ? exactWholeNumber(v, path) : std::nullopt) out += std::to_string(*n);
            // "-0" would read back as the integer 0.
            else if (d == 0 && std::signbit(d)) out += "-0.0";
            // Plain decimals as people write them; exponents only where the digits would run long.
            else if (std::fabs(d) < 1e21) out += DecimalText(d);
            else out += json::serialize(v);
            return core::Ok();
        }
        case json::kind::string:
            if (!core::IsValidUtf8(v.get_string())) return core::Fail(refusal(ErrNotUtf8, "json", path));
            out += json::serialize(v);
            return core::Ok();
        case json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) {
                out += "[]";
                return core::Ok();
            }
            out += "[\n";
            for (size_t i = 0; i < a.size(); ++i) {
                indent(depth + 1);
                VQ_TRY(writeJson(out, a[i], depth + 1, path, false));
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            indent(depth);
            out += ']';
            return core::Ok();
        }
        case json::kind::object: {
            auto members = sortedMembers(v.get_object());
            if (members.empty()) {
                out += "{}";
                return core::Ok();
            }
            out += "{\n";
            for (size_t i = 0; i < members.size(); ++i) {
                path.emplace_back(members[i]->key());
                if (!core::IsValidUtf8(members[i]->key())) return core::Fail(refusal(ErrNotUtf8, "json", path));
                indent(depth + 1);
                out += json::serialize(json::string(members[i]->key()));
                out += ": ";
                VQ_TRY(writeJson(out, members[i]->value(), depth + 1, path, true));
                out += i + 1 < members.size() ? ",\n" : "\n";
                path.pop_back();
            }
            indent(depth);
            out += '}';
            return core::Ok();
        }
        default: out += json::serialize(v); return core::Ok();
    }
}

core::Result<std::string> encodeJson(const json::value& tree) {
    std::string out;
    std::vector<std::string> path;
    VQ_TRY(writeJson(out, tree, 0, path, false));
    out += '\n';
    return out;
}

// ---- env ----

std::string plainText(const json::value& v) {
    switch (v.kind()) {
        case json::kind::bool_: return v.get_bool() ? "true" : "false";
        case json::kind::int64: return std::to_string(v.get_int64());
        case json::kind::uint64: return std::to_string(v.get_uint64());
        case json::kind::double_: return DecimalText(v.get_double());
        case json::kind::string: return std::string(v.get_string());
        case json::kind::null: return "";
        default: return json::serialize(v);
    }
}

std::optional<int64_t> wholeNanos(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
    if (v.is_double()) {
        double d = v.get_double();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

bool needsEnvQuotes(std::string_view s) {
    return s.find_first_of(" \t\n\r\v\f#\"'\\") != std::string_view::npos;
}

std::string envQuoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

struct EnvLine {
    std::string sortKey;
    std::string text;
};

// A key part reads back as itself only when it is not empty and holds no "_" or "." (where
// names are split) nor a character that ends a name.
bool isNamePart(std::string_view part) {
    return !part.empty() && part.find_first_of("_. \t\n\r\v\f=#\"'") == std::string_view::npos;
}

core::Result<std::string> envList(const json::array& a, const std::vector<std::string>& path) {
    auto refuse = [&](std::string_view why) {
        return core::Fail(core::Error::WrapText(ErrListItem, fmt::format("env: key {}: {}", dotted(path), why)));
    };
    // Reading splits the text at every "," and gives no item for the empty text.
    if (a.size() == 1 && a[0].is_string() && a[0].get_string().empty())
        return refuse("a list of one empty text would read back as an empty list");
    std::string value;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].is_object() || a[i].is_array()) return refuse("a list holding maps or lists cannot be one text");
        std::string item = plainText(a[i]);
        if (item.find(',') != std::string::npos) return refuse("a list item holding \",\" would read back as several");
        if (i) value += ',';
        value += item;
    }
    return value;
}

core::Status collectEnv(const json::object& obj, std::vector<std::string>& path, std::vector<EnvLine>& lines) {
    for (const auto& m : obj) {
        path.emplace_back(m.key());
        const json::value& v = m.value();
        VQ_TRY(checkTaken("env", v, path));
        if (v.is_object()) {
            VQ_TRY(collectEnv(v.get_object(), path, lines));
        } else if (!v.is_null()) {
            for (const auto& part : path)
                if (!isNamePart(part))
                    return core::Fail(core::Error::WrapText(
                        ErrNotAName, fmt::format("env: key {} cannot be written as a variable name", dotted(path))));
            std::string name = EnvOverrideName(path);
            std::string value;
            if (v.is_array()) {
                value = VQ_TRY(envList(v.get_array(), path));
            } else if (auto ns = IsDurationKey(path) ? wholeNanos(v) : std::nullopt) {
                // A bare number is nanoseconds in a tree, but digits without a unit do not read
                // back from a text, so write the duration text that means the same.
                value = core::FormatDuration(std::chrono::nanoseconds(*ns));
            } else if (auto n = exactWholeNumber(v, path)) {
                value = std::to_string(*n);
            } else {
                value = plainText(v);
            }
            std::string text = name + "=" + (needsEnvQuotes(value) ? envQuoted(value) : value);
            lines.push_back({helpers::Lower(name), std::move(text)});
        }
        path.pop_back();
    }
    return core::Ok();
}

core::Result<std::string> encodeEnv(const json::value& tree) {
    std::vector<EnvLine> lines;
    std::vector<std::string> path;
    if (tree.is_object()) VQ_TRY(collectEnv(tree.get_object(), path, lines));
    std::stable_sort(lines.begin(), lines.end(), [](const EnvLine& a, const EnvLine& b) { return a.sortKey < b.sortKey; });
    std::string out;
    for (const auto& l : lines) {
        out += l.text;
        out += '\n';
    }
    return out;
}

}  // namespace

core::Result<std::string> EncodeSettings(const json::value& tree, std::string_view extension) {
    if (extension == "yaml" || extension == "yml") return encodeYaml(tree);
    if (extension == "json") return encodeJson(tree);
    if (extension == "env") return encodeEnv(tree);
    return core::Fail(fmt::format("'{}' is unsupported extension for the config file", extension));
}

core::Status WriteSettingsFile(helpers::FileOps& fs, const std::string& path, std::string_view content) {
    // A planted symbolic link is refused, as the name is meant to be the dump itself. One planted
    // after this look is harmless: the rename below replaces the link, it never follows it.
    struct stat sb {};
    const bool exists = fs.Lstat(path, &sb) == 0;
    if (exists && S_ISLNK(sb.st_mode))
        return core::Fail(core::Error::WrapText(core::Error::Sys("open", path, ELOOP),
                                                fmt::format("open {}: refusing to write through a symbolic link", path)));
    // The dump holds the service's tokens: it is written into a new file that only the owner
    // may read from its first byte, whatever mode an existing file has, and takes the name only
    // once it is whole on disk, so a failed write (a full disk) leaves the old file as it was.
    const std::string dir = helpers::DirPath(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    auto tmp = helpers::CreateTemp(fs, dir, "." + base + ".", 0600);
    // Errors name the file asked for, not the passing name of its new content.
    if (!tmp) return core::Fail(core::Error::Sys("open", path, tmp.error().Errno()));
    // The dump being replaced may be another user's (the service user's, which reads it): the new
    // one keeps its owner and group, or is not written at all, so that user keeps its settings.
    if (exists)
        if (int rc = fs.Fchown(tmp->fd(), sb.st_uid, sb.st_gid); rc != 0)
            return core::Fail(core::Error::Sys("chown", path, rc));
    VQ_TRY(helpers::WriteAllAndSync(fs, tmp->fd(), content, path));
    if (int rc = fs.Rename(tmp->path(), path); rc != 0) return core::Fail(core::Error::Sys("rename", path, rc));
    tmp->Forget();
    return helpers::SyncDir(fs, dir);
}

}  // namespace vq::config
