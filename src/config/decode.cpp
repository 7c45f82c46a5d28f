/*
 * Turns a parsed settings tree into the typed record and tells which type a key has. Both uses
 * rest on one table that pairs field names with typed pointers: Decode builds it over the caller's
 * record and walks tree and table together, while FieldTypeOf looks only at the pointer types in a
 * table built over a record of its own. A bad value does not stop the decoding; the messages are
 * collected and returned as one failure, by which time the fields that did decode are already
 * written.
 */
#include "config/decode.h"

#include "helpers/json.h"
#include "helpers/strings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/gofmt.h"
#include "instr/log/log.h"

namespace json = boost::json;

namespace vq::config {

namespace {

using Nanos = std::chrono::nanoseconds;

// Field and Target refer to each other, since a section's target is a list of further fields. The
// forward declaration is enough because std::vector may be named with an incomplete element type.
struct Field;
using Target = std::variant<std::string*, bool*, int64_t*, double*, Nanos*, std::vector<std::string>*,
                            std::vector<Field>>;
// One entry of the table. A leaf points into the record that schema was given, so the entry must
// not be used after that record is gone; a section holds its child entries instead. The type held
// by the variant selects the conversion.
struct Field {
    std::string_view name;
    Target target;
};

// The record's layout as the file format sees it; names are matched without regard to case.
std::vector<Field> schema(QuarantineConfig& c) {
    // A key without an entry here is skipped by Decode without an error, so a new member of the
    // record stays at its initial value until it is listed.
    return {
        {"Logger", std::vector<Field>{{"Level", &c.Logger.Level},
                                      {"AddCaller", &c.Logger.AddCaller},
                                      {"OutputPaths", &c.Logger.OutputPaths}}},
        {"Storage", std::vector<Field>{{"RootDir", &c.Storage.RootDir},
                                       {"QuarantineIndexName", &c.Storage.QuarantineIndexName},
                                       {"QuarantineConnSuffix", &c.Storage.QuarantineConnSuffix},
                                       {"ActivityMonitorIndexName", &c.Storage.ActivityMonitorIndexName},
                                       {"ActivityMonitorConnSuffix", &c.Storage.ActivityMonitorConnSuffix},
                                       {"MaxConnections", &c.Storage.MaxConnections},
                                       {"MaxIdleConnections", &c.Storage.MaxIdleConnections}}},
        {"Server", std::vector<Field>{{"APIVersion", &c.Server.APIVersion},
                                      {"Address", &c.Server.Address},
                                      {"SocketAddress", &c.Server.SocketAddress},
                                      {"RspamdToken", &c.Server.RspamdToken},
                                      {"JWTSecretFile", &c.Server.JWTSecretFile},
                                      {"HeaderTimeout", &c.Server.HeaderTimeout},
                                      {"IdleTimeout", &c.Server.IdleTimeout},
                                      {"BodyTimeout", &c.Server.BodyTimeout},
                                      {"MaxConnectionsPerPeer", &c.Server.MaxConnectionsPerPeer},
                                      {"ReservedDescriptors", &c.Server.ReservedDescriptors}}},
        {"Cleaner", std::vector<Field>{{"RootDir", &c.Cleaner.RootDir},
                                       {"Factor", &c.Cleaner.Factor},
                                       {"Interval", &c.Cleaner.Interval},
                                       {"AvgMailSizeBytes", &c.Cleaner.AvgMailSizeBytes},
                                       {"TTLHours", &c.Cleaner.TTLHours},
                                       {"BatchSize", &c.Cleaner.BatchSize},
                                       {"OptimizeDBInterval", &c.Cleaner.OptimizeDBInterval}}},
        {"Stat", std::vector<Field>{{"PushInterval", &c.Stat.PushInterval},
                                    {"StatServer", &c.Stat.StatServer},
                                    {"Insecure", &c.Stat.Insecure},
                                    {"RspamdCtlAddress", &c.Stat.RspamdCtlAddress},
                                    {"RspamdSocketAddress", &c.Stat.RspamdSocketAddress}}},
        {"Environment", std::vector<Field>{{"ServerRecordFile", &c.Environment.ServerRecordFile},
                                           {"VRIDFile", &c.Environment.VRIDFile},
                                           {"VRIDTokenFile", &c.Environment.VRIDTokenFile},
                                           {"IncomingConfigFile", &c.Environment.IncomingConfigFile},
                                           {"CheckInterval", &c.Environment.CheckInterval}}},
        {"Sentry", std::vector<Field>{{"Enabled", &c.Sentry.Enabled},
                                      {"Dsn", &c.Sentry.Dsn},
                                      {"Debug", &c.Sentry.Debug},
                                      {"Environment", &c.Sentry.Environment}}},
        {"Notifications", std::vector<Field>{{"Enabled", &c.Notifications.Enabled},
                                             {"SocketPath", &c.Notifications.SocketPath},
                                             {"ScriptPath", &c.Notifications.ScriptPath},
                                             {"Interval", &c.Notifications.Interval}}},
        {"BraskNode", std::vector<Field>{{"Url", &c.BraskNode.Url}, {"Token", &c.BraskNode.Token}}},
        {"MTA", std::vector<Field>{{"Type", &c.MTA.Type},
                                   {"Timeout", &c.MTA.Timeout},
                                   {"Exim", std::vector<Field>{{"Binary", &c.MTA.Exim.Binary}}},
                                   {"Postfix", std::vector<Field>{{"ReinjectSocket", &c.MTA.Postfix.ReinjectSocket}}}}},
        {"Tessarin", std::vector<Field>{{"Plugins", &c.Tessarin.Plugins}}},
        {"SenderObject", std::vector<Field>{{"CacheEnabled", &c.SenderObject.CacheEnabled}}},
        {"Runtime", std::vector<Field>{{"UseHttpPprof", &c.Runtime.UseHttpPprof},
                                       {"UseRouterCache", &c.Runtime.UseRouterCache}}},
    };
}

// Backs the type lookups, which need the pointer types and not the values. The record is never
// freed, so the pointers in the table stay valid until the process ends. The table is built from
// the record, hence the order of the two statics.
const std::vector<Field>& staticSchema() {
    static auto* record = new QuarantineConfig;
    static auto* s = new std::vector<Field>(schema(*record));
    return *s;
}

std::string_view kindOf(const json::value& v) { return helpers::KindName(v, helpers::KindWords::Prose); }

// Walks tree and table together: section matches names, field either descends or calls the set
// overload for the target's type, and each set writes its target or records an error and leaves
// the target as it was. The errors add up over the object's life, so one object serves one Decode
// call.
class Decoder {
public:
    // Messages in the order the walk met them; empty means that the whole tree decoded.
    std::vector<std::string> errors;

    void section(const json::value& v, const std::vector<Field>& fields, const std::string& key) {
        // A section that is present but null counts as absent, and its fields keep their values.
        if (v.is_null()) return;
        if (!v.is_object()) {
            fail(key, fmt::format("expected a map, got {}", kindOf(v)));
            return;
        }
        // Members in file order, so of two spellings of one key the later one wins.
        for (const auto& m : v.as_object()) {
            for (const auto& f : fields) {
                if (!helpers::EqualFold(m.key(), f.name)) continue;
                // The path uses the table's names in lower case, however the file spells them, so
                // messages and the secret-key test see one form. At the root the key is empty and
                // "MTA" gives "mta"; one level down "Timeout" gives "mta.timeout".
                std::string sub = key.empty() ? helpers::Lower(f.name) : key + "." + helpers::Lower(f.name);
                field(m.value(), f, sub);
            }
        }
    }

private:
    void fail(const std::string& key, std::string what) { errors.push_back(fmt::format("'{}': {}", key, what)); }

    // Gives the quoted value for an error message, or a fixed text when the key is one of the
    // secret ones.
    std::string shown(const std::string& key, std::string_view text) const {
        return IsSecretKey(key) ? std::string("(hidden)") : core::Quote(text);
    }

    void field(const json::value& v, const Field& f, const std::string& key) {
        std::visit(
            [&](const auto& t) {
                // The choice must be made at compile time, because no set overload takes a list of
                // fields and section takes nothing else. A null leaf is skipped and keeps its
                // value, which is zero in a fresh record.
                if constexpr (std::is_same_v<std::decay_t<decltype(t)>, std::vector<Field>>) section(v, t, key);
                else if (!v.is_null()) set(v, t, key);
            },
            f.target);
    }

    // Numbers are accepted as text, so an unquoted 8080 becomes "8080", while booleans, lists and
    // maps are refused. List items come through here too, which makes a null item an error
    // although a null field is not.
    std::optional<std::string> text(const json::value& v, const std::string& key) {
        switch (v.kind()) {
            case json::kind::string: return std::string(v.get_string());
            case json::kind::int64: return std::to_string(v.get_int64());
            case json::kind::uint64: return std::to_string(v.get_uint64());
            case json::kind::double_: return DecimalText(v.get_double());
            default: fail(key, fmt::format("expected a text, got {}", kindOf(v))); return std::nullopt;
        }
    }

    void set(const json::value& v, std::string* out, const std::string& key) {
        if (auto t = text(v, key)) *out = std::move(*t);
    }

    void set(const json::value& v, bool* out, const std::string& key) {
        switch (v.kind()) {
            case json::kind::bool_: *out = v.get_bool(); return;
            case json::kind::int64:
            case json::kind::uint64: {
                // The integers that the boolean spellings "0" and "1" stand for.
                std::string n = v.is_int64() ? std::to_string(v.get_int64()) : std::to_string(v.get_uint64());
                if (n == "0" || n == "1") *out = n == "1";
                else fail(key, fmt::format("cannot use {} as a boolean", n));
                return;
            }
            case json::kind::string: {
                std::string_view s = v.get_string();
                // The spellings are matched exactly, so "tRUE" and "yes" are refused. Empty text
                // means false, whereas null would have left the field alone.
                if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
                    *out = false;
                } else if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
                    *out = true;
                } else {
                    fail(key, fmt::format("cannot parse {} as a boolean", shown(key, s)));
                }
                return;
            }
            default: fail(key, fmt::format("expected a boolean, got {}", kindOf(v)));
        }
    }

    void set(const json::value& v, int64_t* out, const std::string& key) {
        switch (v.kind()) {
            case json::kind::int64: *out = v.get_int64(); return;
            case json::kind::uint64:
                // Leaves the switch for the out-of-range message at the end of the function; the
                // other cases return by themselves.
                if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
                *out = static_cast<int64_t>(v.get_uint64());
                return;
            case json::kind::double_: {
                // Whole numbers written as floats are accepted: 3.0 gives 3 and 1e3 gives 1000,
                // but 2.5 is refused.
                double d = v.get_double();
                // 2^63 itself is out of range; every double below it converts exactly.
                if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                    *out = static_cast<int64_t>(d);
                    return;
                }
                fail(key, fmt::format("cannot use {} as an integer", DecimalText(d)));
                return;
            }
            case json::kind::string: {
                std::string_view s = v.get_string();
                // Empty text sets the field to zero and is not an error.
                if (s.empty()) {
                    *out = 0;
                    return;
                }
                // The characters are checked before the conversion so that the two failures get
                // different messages: "12x" is no integer at all, while "9223372036854775808" is
                // one but is out of range, being one above the largest int64_t.
                std::string_view digits = s;
                if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
                bool ok = !digits.empty();
                for (char c : digits) ok = ok && c >= '0' && c <= '9';
                if (ok) {
                    // std::from_chars accepts a leading minus but no plus, so "+5" is passed on as
                    // "5" and "-5" as it stands.
                    std::string_view num = s[0] == '+' ? s.substr(1) : s;
                    int64_t n = 0;
                    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
                    if (ec == std::errc() && p == num.data() + num.size()) {
                        *out = n;
                        return;
                    }
                    fail(key, fmt::format("cannot parse {} as an integer: value out of range", shown(key, s)));
                    return;
                }
                fail(key, fmt::format("cannot parse {} as an integer", shown(key, s)));
                return;
            }
            default: fail(key, fmt::format("expected an integer, got {}", kindOf(v))); return;
        }
        fail(key, "integer value out of range");
    }

    void set(const json::value& v, double* out, const std::string& key) {
        switch (v.kind()) {
            case json::kind::double_: *out = v.get_double(); return;
            // Integers beyond 2^53 may be rounded here: 9007199254740993 has no exact double.
            case json::kind::int64: *out = static_cast<double>(v.get_int64()); return;
            case json::kind::uint64: *out = static_cast<double>(v.get_uint64()); return;
            case json::kind::string: {
                std::string_view s = v.get_string();
                if (s.empty()) {
                    *out = 0;
                    return;
                }
                // As with integers, the plus sign is removed because std::from_chars does not take
                // it.
                std::string_view num = s[0] == '+' ? s.substr(1) : s;
                double d = 0;
                auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
                // The end pointer is compared because std::from_chars stops at the first character
                // it cannot use: from "1.5x" it reads 1.5 and reports success, yet the text must
                // be refused.
                if (!num.empty() && ec == std::errc() && p == num.data() + num.size()) {
                    *out = d;
                    return;
                }
                fail(key, fmt::format("cannot parse {} as a float", shown(key, s)));
                return;
            }
            default: fail(key, fmt::format("expected a float, got {}", kindOf(v)));
        }
    }

    // A bare number counts nanoseconds, so 5000000000 is five seconds; text is left to
    // ParseDuration, which reads the unit.
    void set(const json::value& v, Nanos* out, const std::string& key) {
        switch (v.kind()) {
            case json::kind::int64: *out = Nanos(v.get_int64()); return;
            case json::kind::uint64:
                if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    *out = Nanos(static_cast<int64_t>(v.get_uint64()));
                    return;
                }
                fail(key, "duration out of range");
                return;
            case json::kind::double_: {
                double d = v.get_double();
                // The same test as for integers, since the count is an int64_t: 1e9 gives one
                // second, and 0.5 is refused because there is no half nanosecond.
                if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                    *out = Nanos(static_cast<int64_t>(d));
                    return;
                }
                fail(key, fmt::format("cannot use {} as a duration: not a whole number of nanoseconds",
                                      DecimalText(d)));
                return;
            }
            case json::kind::string: {
                auto d = core::ParseDuration(v.get_string());
                if (d) {
                    *out = *d;
                    return;
                }
                fail(key, d.error().Message());
                return;
            }
            default: fail(key, fmt::format("expected a duration, got {}", kindOf(v)));
        }
    }

    // Items are gathered in a local list that replaces the target only once they have all
    // converted, so a bad item leaves the former list whole.
    void set(const json::value& v, std::vector<std::string>* out, const std::string& key) {
        std::vector<std::string> items;
        if (v.is_array()) {
            const auto& arr = v.as_array();
            for (size_t i = 0; i < arr.size(); ++i) {
                // The index becomes part of the path, so a bad second plugin is reported under
                // 'tessarin.plugins[1]'. The first bad item ends the loop, which gives one message
                // for each list at most.
                auto t = text(arr[i], fmt::format("{}[{}]", key, i));
                if (!t) return;
                items.push_back(std::move(*t));
            }
        } else if (v.is_string()) {
            std::string_view s = v.get_string();
            // A text is taken as a comma-separated list, which lets a single string carry several
            // items: "a,b" gives "a" and "b". Empty text is not split and gives an empty list.
            if (!s.empty()) items = helpers::Split(s, ',');
        } else {
            fail(key, fmt::format("expected a list or a text, got {}", kindOf(v)));
            return;
        }
        *out = std::move(items);
    }
};

}  // namespace

core::Status Decode(const json::value& tree, QuarantineConfig& out) {
    Decoder d;
    if (!tree.is_object()) return core::Fail("the settings must be a map");
    // The pointers in this temporary table lead straight into out, and the table lives until the
    // call returns. The empty key marks the root, so paths start without a dot.
    d.section(tree, schema(out), "");
    if (d.errors.empty()) return core::Ok();
    // A single error is returned as it is. Several get a count in front and are joined by
    // semicolons, as in "2 errors decoding: 'mta.timeout': ...; 'sentry.debug': ...".
    std::string msg = d.errors.size() == 1 ? std::string() : fmt::format("{} errors decoding: ", d.errors.size());
    for (size_t i = 0; i < d.errors.size(); ++i) {
        if (i) msg += "; ";
        msg += d.errors[i];
    }
    return core::Fail(std::move(msg));
}

// Follows the path through the table one name at a time, without regard to case. For example,
// {"mta", "exim", "binary"} gives Text and {"mta", "exim"} gives Section, while {"mta", "type",
// "x"} gives None, because a leaf has nothing below it. An empty path means the root and gives
// Section.
FieldType FieldTypeOf(const std::vector<std::string>& keyPath) {
    const std::vector<Field>* fields = &staticSchema();
    for (size_t i = 0; i < keyPath.size(); ++i) {
        const Field* found = nullptr;
        for (const auto& f : *fields)
            if (helpers::EqualFold(f.name, keyPath[i])) found = &f;
        if (!found) return FieldType::None;
        auto* sub = std::get_if<std::vector<Field>>(&found->target);
        if (i + 1 == keyPath.size()) {
            return std::visit(
                [](const auto& t) {
                    using T = std::decay_t<decltype(t)>;
                    // Each leaf type of Target needs its own branch: the final else reports
                    // whatever is left as a section, so a newly added leaf type would be taken for
                    // one.
                    if constexpr (std::is_same_v<T, std::string*>) return FieldType::Text;
                    else if constexpr (std::is_same_v<T, int64_t*>) return FieldType::Integer;
                    else if constexpr (std::is_same_v<T, double*>) return FieldType::Float;
                    else if constexpr (std::is_same_v<T, bool*>) return FieldType::Boolean;
                    else if constexpr (std::is_same_v<T, Nanos*>) return FieldType::Duration;
                    else if constexpr (std::is_same_v<T, std::vector<std::string>*>) return FieldType::List;
                    else return FieldType::Section;
                },
                found->target);
        }
        if (!sub) return FieldType::None;
        fields = sub;
    }
    return FieldType::Section;  // the root
}

bool IsDurationKey(const std::vector<std::string>& keyPath) { return FieldTypeOf(keyPath) == FieldType::Duration; }

// Judges by kind alone whether Decode would refuse a value for a leaf field, and returns the
// complaint, or nothing when the kind fits. It converts nothing, so the text "abc" for an integer
// passes here and fails only in Decode.
std::optional<std::string> KindNotTaken(const std::vector<std::string>& keyPath, const json::value& v) {
    FieldType type = FieldTypeOf(keyPath);
    // Decode skips unknown keys and null fields too, so there is nothing to complain about.
    // Sections are not judged here, although Decode refuses anything but a map or null for them.
    if (type == FieldType::None || type == FieldType::Section || v.is_null()) return std::nullopt;
    const char* expected = nullptr;
    switch (type) {
        case FieldType::Text: expected = "a text"; break;
        case FieldType::Integer: expected = "an integer"; break;
        case FieldType::Float: expected = "a float"; break;
        case FieldType::Boolean: expected = "a boolean"; break;
        case FieldType::Duration: expected = "a duration"; break;
        case FieldType::List: expected = "a list or a text"; break;
        default: return std::nullopt;
    }
    // The wording matches the Decoder's own messages for a wrong kind, so a change to one should
    // be made to the other.
    auto complaint = [&](const json::value& got) { return fmt::format("expected {}, got {}", expected, kindOf(got)); };
    if (v.is_object()) return complaint(v);
    if (type == FieldType::List) {
        if (v.is_array()) {
            // Numbers pass because Decoder::text turns them into text. A null item is refused here
            // as it is there, and only the first misfit is named.
            for (const auto& item : v.get_array())
                if (!item.is_string() && !item.is_number())
                    return fmt::format("expected a list of texts, got {} in it", kindOf(item));
            return std::nullopt;
        }
        if (!v.is_string()) return complaint(v);
        return std::nullopt;
    }
    if (v.is_array()) return complaint(v);
    // Text and integers fit every remaining field type by kind. A boolean fits only a boolean
    // field, and a floating-point number fits all of them except a boolean one.
    if (v.is_bool() && type != FieldType::Boolean) return complaint(v);
    if (v.is_double() && type == FieldType::Boolean) return complaint(v);
    return std::nullopt;
}

// Writes the non-finite values by name and passes only finite ones to FormatFloat. The result is
// more than message text: a text field given as a floating-point number in the file stores exactly
// this string.
std::string DecimalText(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return instr::log::FormatFloat(v);
}

// Expects the full dotted path, so "token" alone does not match. A new secret field has to be
// added here by its path, since nothing in the table marks a field as secret.
bool IsSecretKey(std::string_view dottedKey) {
    return helpers::EqualFold(dottedKey, "server.rspamdtoken") || helpers::EqualFold(dottedKey, "brasknode.token") ||
           helpers::EqualFold(dottedKey, "sentry.dsn");
}

}  // namespace vq::config
