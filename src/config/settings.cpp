/*
 * Turns YAML, JSON, TOML or dotenv text into one tree of JSON values with lower-case keys, and
 * holds the tree that the process runs with. ReadSettingsFile picks the format and hands the
 * content to ParseSettings, which calls one parser per format; all four put map entries in through
 * mergeKey, which settles keys that differ only by case, and all refuse nesting beyond
 * kMaxNesting. Errors thrown by the YAML and TOML libraries are caught here and returned as failed
 * results. Nothing here links the later steps: the caller parses, then calls ApplyEnvOverrides on
 * the tree, then stores it with SetEffectiveSettings.
 */
#include "config/settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "config/dotenv.h"
#include "core/gofmt.h"
#include "helpers/fs.h"
#include "helpers/json.h"
#include "helpers/strings.h"

namespace json = boost::json;

namespace vq::config {

namespace {

// Changes ASCII letters only, so the result does not depend on the process's locale.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Puts value under key (already lower case). Maps met twice are merged, so "Mta" and "mta"
// name one section; two values keep the later one; a map against a value is refused because
// neither reading is clearly the one meant.
core::Status mergeInto(json::object& dst, const std::string& key, json::value value) {
    auto it = dst.find(key);
    if (it == dst.end()) {
        dst.emplace(key, std::move(value));
        return core::Ok();
    }
    json::value& old = it->value();
    if (old.is_object() && value.is_object()) {
        for (auto& m : value.as_object()) {
            // Nested keys are compared as they stand, so a map passed in must have its inner keys
            // in lower case already. A conflict further down can leave dst partly merged; the
            // readers then drop the whole tree.
            auto st = mergeInto(old.as_object(), std::string(m.key()), std::move(m.value()));
            // The path grows from the inside out: "exim: given both..." becomes "mta.exim: given
            // both..." one level up.
            if (!st) return core::Fail(core::Error::WrapText(st.error(), fmt::format("{}.{}", key, st.error().Message())));
        }
        return core::Ok();
    }
    // A null counts as a value: an empty "mta:" beside "Mta: {a: 1}" is refused, not taken as an
    // empty section.
    if (old.is_object() || value.is_object())
        return core::Fail(core::Error::New(fmt::format("{}: given both as a section and as a value", key)));
    // Lists are replaced like scalars, never joined.
    old = std::move(value);
    return core::Ok();
}

// The readers' way into mergeInto, and the place where a key gets its lower case.
core::Status mergeKey(json::object& dst, std::string_view key, json::value value) {
    auto st = mergeInto(dst, helpers::Lower(key), std::move(value));
    if (!st) return core::Fail(core::Error::WrapText(st.error(), "conflicting keys " + st.error().Message()));
    return st;
}

// ---- YAML ----

bool isDecimalInt(std::string_view s) {
    // A sign alone is no number: i is then already at the end.
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Takes "1.", ".5" and "1e3", refuses ".", "1e" and the empty text. Whole numbers match too, so
// integers must be tried first.
bool isYamlFloat(std::string_view s) {
    // [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    size_t i = 0;
    // Moves the shared position past a run of digits and returns how many there were.
    auto digits = [&] {
        size_t st = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - st;
    };
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t intDigits = digits();
    size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fracDigits = digits();
    }
    // At least one digit is needed before or after the point, so "-", "." and "e5" stay texts.
    if (intDigits == 0 && fracDigits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    // Anything left over makes it a text: "1.2.3" stops at its second point.
    return i == s.size();
}

// Returns nothing when s is no integer, so that the caller goes on to try other types. The sign is
// taken off first and the digits are read as an unsigned magnitude, which covers the int64 and the
// uint64 range in one pass.
std::optional<json::value> parseIntText(std::string_view s) {
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    // "0x10" is 16 and "0o17" is 15, but "017" is decimal 17. The size test leaves a bare "0x"
    // without digits to the branch below, which refuses it.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
        base = body[1] == 'x' ? 16 : 8;
        body.remove_prefix(2);
    } else if (!isDecimalInt(body)) {
        return std::nullopt;
    }
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
    // Catches digits foreign to the base ("0o9") and a second sign: "+-5" passes isDecimalInt, but
    // an unsigned from_chars does not take the "-".
    if (p != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // A decimal too large for 64 bits, such as 18446744073709551616 (2^64), becomes the
        // nearest double; a hexadecimal or octal one ends up as a text.
        if (base != 10) return std::nullopt;
        return json::value(std::strtod(std::string(s).c_str(), nullptr));
    }
    if (!neg) {
        // int64 is preferred, and uint64 is used only from 2^63 to 2^64-1, so a given number has
        // one representation.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return json::value(static_cast<int64_t>(u));
        return json::value(u);
    }
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return json::value(-static_cast<int64_t>(u));
    // The lowest int64 needs its own case: its magnitude, 2^63, does not fit in an int64 that
    // could then be negated.
    if (u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
        return json::value(std::numeric_limits<int64_t>::min());
    // Below the int64 range only a double is left, which may round.
    return json::value(-static_cast<double>(u));
}

// A plain (unquoted) scalar as YAML's core schema types it.
json::value resolvePlain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    // Must come before the float test, which would turn "42" into 42.0.
    if (auto v = parseIntText(s)) return *v;
    if (isYamlFloat(s)) return std::strtod(s.c_str(), nullptr);
    std::string_view b = s;
    bool neg = false;
    if (!b.empty() && (b[0] == '-' || b[0] == '+')) {
        neg = b[0] == '-';
        b.remove_prefix(1);
    }
    if (b == ".inf" || b == ".Inf" || b == ".INF")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Tests s and not b: a signed ".nan" stays a text, while the infinities may carry a sign.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    return json::string(s);
}

// yaml-cpp gives an alias the very node that its anchor names, so the document is a graph:
// an alias inside its own anchor is a cycle, and aliases of aliases fan out exponentially.
// The walk keeps the maps and lists it is inside, to find cycles and to bound the nesting, and
// counts every value it produces, to bound the expansion.
class YamlToTree {
public:
    // Each call counts one value, containers and nulls included and keys left out: a root map
    // holding one list of three items makes five. An aliased node is counted again at each use.
    // The count is never reset, so an instance serves one document.
    core::Result<json::value> Convert(const YAML::Node& n) {
        if (++values_ > kMaxYamlValues) return core::Fail(ErrTooManyValues);
        switch (n.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                return json::value(nullptr);
            case YAML::NodeType::Scalar: {
                const std::string& tag = n.Tag();
                // "!" is a quoted scalar; an explicit !!str is a text too.
                if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::value(json::string(n.Scalar()));
                return resolvePlain(n.Scalar());
            }
            case YAML::NodeType::Sequence:
            case YAML::NodeType::Map: {
                VQ_TRY(enter(n));
                auto v = n.IsMap() ? convertMap(n) : convertSequence(n);
                // Runs for a failed conversion too, since v holds the error; open_ thus stays
                // paired with each enter that succeeded.
                open_.pop_back();
                return v;
            }
        }
        return json::value(nullptr);
    }

private:
    core::Status enter(const YAML::Node& n) {
        // yaml-cpp counts lines from zero.
        auto at = [&](const core::Error& e) { return core::Wrapf(e, "line {}", n.Mark().line + 1); };
        // Compares node identity, not content, and only with the containers around n: an anchor
        // used twice side by side is allowed.
        for (const auto& o : open_)
            if (o.is(n)) return core::Fail(at(ErrAliasCycle));
        // The root enters with open_ empty, so 32 levels pass and the 33rd is refused.
        if (open_.size() >= kMaxNesting) return core::Fail(at(ErrTooDeep));
        open_.push_back(n);
        return core::Ok();
    }

    core::Result<json::value> convertSequence(const YAML::Node& n) {
        json::array arr;
        for (const auto& item : n) arr.push_back(VQ_TRY(Convert(item)));
        return json::value(std::move(arr));
    }

    core::Result<json::value> convertMap(const YAML::Node& n) {
        json::object obj;
        for (const auto& kv : n) {
            // Null, list and map keys are refused. A scalar key is taken as written, without
            // typing: 0x10 stays "0x10".
            if (!kv.first.IsScalar())
                return core::Fail(fmt::format("line {}: a map key must be a scalar", kv.first.Mark().line + 1));
            VQ_TRY(mergeKey(obj, kv.first.Scalar(), VQ_TRY(Convert(kv.second))));
        }
        return json::value(std::move(obj));
    }

    std::vector<YAML::Node> open_;
    size_t values_ = 0;
};

core::Result<json::value> parseYaml(std::string_view content) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(content));
    } catch (const YAML::Exception& e) {
        return core::Fail(std::string(e.what()));
    }
    // A file that is empty or holds only comments means no settings, not an error.
    if (root.IsNull() || !root.IsDefined()) return json::value(json::object());
    if (!root.IsMap()) return core::Fail("the top level of the file must be a map");
    try {
        return YamlToTree().Convert(root);
    } catch (const YAML::Exception& e) {
        return core::Fail(std::string(e.what()));
    }
}

// ---- JSON ----

core::Result<json::value> lowerKeys(json::value v) {
    // Builds a new tree because Boost.JSON does not let a key be changed in place. Children are
    // done first, so that mergeKey gets maps whose inner keys are in lower case; maps inside lists
    // are converted too.
    if (v.is_array()) {
        json::array out;
        for (auto& item : v.as_array()) out.push_back(VQ_TRY(lowerKeys(std::move(item))));
        return json::value(std::move(out));
    }
    if (!v.is_object()) return v;
    json::object out;
    for (auto& m : v.as_object()) VQ_TRY(mergeKey(out, m.key(), VQ_TRY(lowerKeys(std::move(m.value())))));
    return json::value(std::move(out));
}

std::pair<size_t, size_t> lineColumn(std::string_view content, size_t offset) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < offset && i < content.size(); ++i) {
        if (content[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return {line, col};
}

core::Result<json::value> parseJson(std::string_view content) {
    // A float must read back as the one that a dump wrote, so it is converted exactly.
    auto parsed = helpers::ParseJsonWith(content, {.maxDepth = kMaxNesting, .allowInvalidUtf8 = false, .exactFloats = true});
    if (!parsed) {
        auto [line, col] = lineColumn(content, parsed.error().offset);
        // Reported as the same ErrTooDeep that the other readers give, in place of the parser's
        // own code.
        if (parsed.error().code == json::error::too_deep)
            return core::Fail(core::Wrapf(ErrTooDeep, "line {}, column {}", line, col));
        return core::Fail(core::Wrapf(core::Error::New(parsed.error().code.message()), "line {}, column {}", line, col));
    }
    json::value v = std::move(*parsed);
    if (!v.is_object()) return core::Fail("the top level of the file must be an object");
    return lowerKeys(std::move(v));
}

// ---- TOML ----

template <typename T>
std::string streamed(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// depth: the maps and lists that n is inside.
core::Result<json::value> fromToml(const toml::node& n, size_t depth) {
    // The root comes in with depth 0, so containers at depths 0 to 31 pass. A scalar inside the
    // 32nd level arrives with depth 32 and is still taken.
    if ((n.is_table() || n.is_array()) && depth >= kMaxNesting)
        return core::Fail(core::Wrapf(ErrTooDeep, "line {}", n.source().begin.line));
    if (auto* t = n.as_table()) {
        json::object obj;
        // TOML forbids a repeated key but tells "Mta" from "mta", so both can arrive here and need
        // merging.
        for (const auto& [k, v] : *t) VQ_TRY(mergeKey(obj, k.str(), VQ_TRY(fromToml(v, depth + 1))));
        return json::value(std::move(obj));
    }
    if (auto* a = n.as_array()) {
        json::array arr;
        for (const auto& item : *a) arr.push_back(VQ_TRY(fromToml(item, depth + 1)));
        return json::value(std::move(arr));
    }
    if (auto* s = n.as_string()) return json::value(json::string(s->get()));
    if (auto* i = n.as_integer()) return json::value(i->get());
    if (auto* f = n.as_floating_point()) return json::value(f->get());
    if (auto* b = n.as_boolean()) return json::value(b->get());
    // Dates and times have no place in the record; keep their TOML text.
    if (auto* d = n.as_date()) return json::value(json::string(streamed(d->get())));
    if (auto* t = n.as_time()) return json::value(json::string(streamed(t->get())));
    if (auto* dt = n.as_date_time()) return json::value(json::string(streamed(dt->get())));
    return json::value(nullptr);
}

core::Result<json::value> parseToml(std::string_view content) {
    try {
        toml::table t = toml::parse(content);
        return fromToml(t, 0);
    } catch (const toml::parse_error& e) {
        // toml++ already counts lines and columns from 1, so nothing is added, unlike for YAML.
        const auto& b = e.source().begin;
        return core::Fail(fmt::format("line {}, column {}: {}", b.line, b.column, e.description()));
    }
}

// ---- dotenv ----

core::Result<json::value> parseDotenvSettings(std::string_view content) {
    // Each entry becomes a chain of one-key maps that is merged into root, so names with a common
    // beginning end up in one section.
    DotenvEntries entries = VQ_TRY(ParseDotenv(content));
    json::object root;
    for (auto& [name, value] : entries) {
        std::vector<std::string> parts;
        std::string cur;
        for (char c : name) {
            if (c == '.' || c == '_') {
                if (!cur.empty()) parts.push_back(std::move(cur));
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty()) parts.push_back(std::move(cur));
        // A name made of separators only, such as "__", names no key. Skipping it also keeps
        // parts.size() - 1 from wrapping around and parts[0] valid below.
        if (parts.empty()) continue;
        // The root map and the parts.size() - 1 maps built below make as many levels as there are
        // parts.
        if (parts.size() > kMaxNesting) return core::Fail(core::Wrapf(ErrTooDeep, "{}", name));
        json::value v = json::string(value);
        // Built from the innermost part outwards: MTA_EXIM_BINARY gives {"binary": v}, then
        // {"exim": {"binary": v}}, and mergeKey puts that under "mta".
        for (size_t i = parts.size() - 1; i > 0; --i) {
            json::object o;
            // Lower-cased here because mergeKey does so only for the outermost key.
            o.emplace(helpers::Lower(parts[i]), std::move(v));
            v = std::move(o);
        }
        auto st = mergeKey(root, parts[0], std::move(v));
        // Adds the name as the file has it: with STORAGE already set to a text, STORAGE_ROOTDIR
        // fails on "storage" and is the name shown.
        if (!st) return core::Fail(fmt::format("{} (at {})", st.error().Message(), name));
    }
    return json::value(std::move(root));
}

// path is one stack shared by the recursion, holding the keys from the root to the current member;
// each push is undone before the next member. Values are replaced in place and no key is added, so
// the loop over obj stays valid.
void applyOverrides(json::object& obj, std::vector<std::string>& path) {
    for (auto& m : obj) {
        path.emplace_back(m.key());
        // Lists are not entered: a map inside a list has no override names of its own, and a
        // variable replaces the list as a whole.
        if (m.value().is_object()) {
            applyOverrides(m.value().as_object(), path);
        } else {
            const char* env = std::getenv(EnvOverrideName(path).c_str());
            if (env && *env) m.value() = json::string(env);
        }
        path.pop_back();
    }
}

json::value& effective() {
    // Never deleted, so references to it stay usable while static objects are destroyed at exit.
    static auto* v = new json::value(json::object());
    return *v;
}

}  // namespace

std::string FileExtension(std::string_view path) {
    // Directories are cut off first, so the point in "conf.d/settings" is not taken for an
    // extension. A file named just ".env" has the extension "env" and is read as dotenv.
    auto slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(base.substr(dot + 1));
}

std::optional<FileFormat> FormatForExtension(std::string_view ext) {
    if (ext == "yaml" || ext == "yml") return FileFormat::Yaml;
    if (ext == "json") return FileFormat::Json;
    if (ext == "toml") return FileFormat::Toml;
    if (ext == "env" || ext == "dotenv") return FileFormat::Dotenv;
    return std::nullopt;
}

core::Result<json::value> ParseSettings(std::string_view content, FileFormat format) {
    switch (format) {
        case FileFormat::Yaml: return parseYaml(content);
        case FileFormat::Json: return parseJson(content);
        case FileFormat::Toml: return parseToml(content);
        case FileFormat::Dotenv: return parseDotenvSettings(content);
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new format lacks its case.
    return core::Fail("unknown format");
}

// Uses the YAML reader's own rules, so the answer is what ParseSettings would give for the same
// unquoted text.
json::value ResolveYamlScalar(const std::string& plain) { return resolvePlain(plain); }

core::Result<json::value> ReadSettingsFile(const std::string& path) {
    std::string ext = FileExtension(path);
    // Checked before the file is opened, so an unsupported extension fails the same way whether or
    // not the file exists.
    auto format = FormatForExtension(ext);
    if (!format) return core::Fail("unsupported config file extension " + core::Quote(ext));
    std::string content = VQ_TRY(helpers::ReadWholeFile(*helpers::SystemFileOps(), path));
    return ParseSettings(content, *format);
}

// {"storage", "rootdir"} gives STORAGE_ROOTDIR. Different paths can share a name: {"a.b"} and
// {"a", "b"} both give A_B, and that variable then overrides both.
std::string EnvOverrideName(const std::vector<std::string>& keyPath) {
    std::string name;
    for (size_t i = 0; i < keyPath.size(); ++i) {
        if (i) name += '_';
        name += keyPath[i];
    }
    for (char& c : name)
        if (c == '.') c = '_';
    return upper(name);
}

void ApplyEnvOverrides(json::value& tree) {
    // A root that is not a map has no key path, hence no variable that could name it.
    if (!tree.is_object()) return;
    std::vector<std::string> path;
    applyOverrides(tree.as_object(), path);
}

const json::value& EffectiveSettings() { return effective(); }
// Assigns into the same object: a reference from EffectiveSettings then shows the new tree, but
// references to values inside the old one are no longer valid. There is no lock, so this must not
// run while another thread reads the settings.
void SetEffectiveSettings(json::value tree) { effective() = std::move(tree); }

}  // namespace vq::config
