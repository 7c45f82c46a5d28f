// libFuzzer target for the JSON bodies of the API's change routes, over the real account,
// defaults and activity-monitor stores: the account-settings change, the account-defaults
// change, one sender object's limit and white-list switch, the server defaults and the
// white-list change. The input's first byte chooses the route, the second its path parameters
// (its high bit: a request without a body), the rest is the body. Besides crashes, hangs and
// sanitizer reports it checks:
//  - the status is 200 or 400, and 400 exactly when the body is missing, does not decode to
//    the route's record or breaks one of the route's rules, or a path parameter names nothing;
//    500 only where the store refuses an empty name;
//  - after a 200, the matching GET route shows what was sent (values, not formatting): the
//    settings and defaults as the change answered them, the object's limit in the statistics,
//    the switched name in the white list; an account whose incoming switch was sent is in the
//    incoming-filtration file's disabled list exactly when its setting is off;
//  - after any other status the GET route answers as before.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "activitymonitor/api_json.h"
#include "activitymonitor/view_json.h"
#include "api_service.h"
#include "core/io.h"
#include "models/defaults.h"
#include "support/scratch.h"

using namespace apifuzz;
namespace v1 = vq::activitymonitor::generated::api::v1;
namespace h = vq::helpers;

namespace {

// White-list entries between two wipes of the table; each run adds a few at most.
constexpr int kRunsPerWipe = 2048;

// Body decoders as the routes read them: the settings routes take one JSON text, the activity
// and white-list routes the body's first JSON value.
template <typename T>
bool decodeText(std::string_view body, T& out) {
    using h::ReadValue;
    auto v = h::ParseJson(body);
    return v && ReadValue(*v, "", out);
}
template <typename T>
bool decodeFirst(std::string_view body, T& out) {
    using h::ReadValue;
    vq::core::MemoryReader in(body);
    auto v = h::DecodeFirstValue(in);
    return v && ReadValue(*v, "", out);
}

struct Settings {
    std::optional<int64_t> limitBytes, releasesLimit, incoming;
};
bool decodeSettings(std::string_view body, Settings& out) {
    auto v = h::ParseJson(body);
    if (!v) return false;
    auto obj = h::AsObject(*v, "settings");
    return obj && h::ReadMember(**obj, "limit_bytes", out.limitBytes) &&
           h::ReadMember(**obj, "releases_limit", out.releasesLimit) &&
           h::ReadMember(**obj, "incoming_filtration_enabled", out.incoming);
}

std::string str(int status) { return std::to_string(status); }

Answer get(const std::string& target) {
    Answer a = Service::Get().Serve({"GET", target, {}, std::nullopt});
    if (a.status != 200) fail("GET " + target + " answered " + str(a.status));
    return a;
}
json::value parsed(const Answer& a, const std::string& route) {
    return a.body.empty() ? json::value() : Service::Parse(a, route);
}

void expectStatus(const Answer& a, int want, const std::string& route) {
    if (a.status != want) fail(route + ": expected " + str(want) + ", got " + str(a.status));
    if (a.status != 200 && (a.hasBody() || !a.contentType.empty())) fail(route + ": a refusal with a body");
}

void expectUnchanged(const Answer& before, const Answer& after, const std::string& route) {
    if (parsed(before, route) != parsed(after, route)) fail(route + ": a refused change changed " + before.body + " into " + after.body);
}

// ---- account settings ---------------------------------------------------------------------

const char* const kAccounts[] = {"alice", "bob", "o'brien", "a b"};
const char* const kAccountPaths[] = {"alice", "bob", "o'brien", "a%20b"};

bool disabledInFile(const std::string& account) {
    const std::string text = vqtest::ReadFile(Service::Get().IncomingFile());
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) fail("the incoming-filtration file is not JSON: " + text);
    if (!v.as_object().contains("disabled_accounts")) return false;
    for (const auto& a : v.at("disabled_accounts").as_array())
        if (a.is_string() && a.as_string() == account) return true;
    return false;
}

void accountSettings(uint8_t param, const std::optional<std::string>& body) {
    const std::string name = kAccounts[param & 3];
    const std::string target = std::string("/accounts/") + kAccountPaths[param & 3] + "/settings";
    const std::string route = "PUT " + target;
    const Answer beforeAnswer = get(target);
    const json::value before = parsed(beforeAnswer, route);
    Settings s;
    const bool ok = body && decodeSettings(*body, s);
    // Any incoming switch below 0 follows the server default, as -1 does (docs/api.md), in the
    // row, the answer and the file alike.
    if (s.incoming && *s.incoming < 0) s.incoming = -1;
    const Answer a = Service::Get().Serve({"PUT", target, {}, body});
    const Answer after = get(target);
    if (!ok) {
        expectStatus(a, 400, route);
        return expectUnchanged(beforeAnswer, after, route);
    }
    expectStatus(a, 200, route);
    const json::value answered = Service::Parse(a, route);
    const json::value shown = Service::Parse(after, route);
    if (!shown.is_object() || shown.at("items").as_array().size() != 1 || shown.at("items").at(0) != answered)
        fail(route + ": the change answered " + a.body + " but reads back as " + after.body);
    if (answered.at("name") != json::value(name)) fail(route + ": the answer names another account");

    const bool existed = !before.is_null();
    // The switch reaches the file before anything else, -1 as the server default.
    if (s.incoming) {
        int64_t on = *s.incoming;
        if (on == -1) {
            const json::value defaults = Service::Parse(get("/accounts/settings/default"), route);
            for (const auto& d : defaults.at("settings").as_array())
                if (d.at("setting") == "incoming_filtration_enabled") on = d.at("int_value").to_number<int64_t>();
        }
        if (disabledInFile(name) == (on > 0))
            fail(route + ": the incoming-filtration file disagrees with " + std::to_string(*s.incoming));
    }
    // A stored account that already shows the three values of the request (a key not sent
    // counts as 0) is left as it is, default flags included.
    if (existed) {
        const json::value& was = before.at("items").at(0);
        auto same = [&](const char* key, const std::optional<int64_t>& sent) {
            return was.at(key).at("value") == json::value(sent.value_or(0));
        };
        if (same("limit_bytes", s.limitBytes) && same("releases_limit", s.releasesLimit) &&
            same("incoming_filtration_enabled", s.incoming)) {
            if (answered != was) fail(route + ": an equal request changed " + json::serialize(was) + " into " + a.body);
            return;
        }
    }
    // Otherwise a value the model takes as it stands is shown as sent; -1 is the server default;
    // a key not sent (or null) keeps what the account had, or the default for a new account.
    auto check = [&](const char* key, const std::optional<int64_t>& sent, int64_t lowest) {
        const json::value& got = answered.at(key);
        if (sent && *sent >= lowest) {
            if (got.at("value") != json::value(*sent) || got.at("default") != json::value(false))
                fail(route + ": " + key + " sent as " + std::to_string(*sent) + " reads back as " + json::serialize(got));
        } else if (sent && *sent == -1) {
            if (got.at("default") != json::value(true)) fail(route + ": " + key + " -1 is not the default: " + a.body);
        } else if (existed) {
            if (got != before.at("items").at(0).at(key))
                fail(route + ": " + key + " changed without a valid value: " + json::serialize(before) + " -> " + a.body);
        } else if (got.at("default") != json::value(true)) {
            fail(route + ": a new account's " + key + " is not the default: " + a.body);
        }
    };
    check("limit_bytes", s.limitBytes, 1);
    // A new account never stores a release limit of 0: it follows the default instead.
    check("releases_limit", s.releasesLimit, existed ? 0 : 1);
    check("incoming_filtration_enabled", s.incoming, 0);
}

// ---- account defaults ---------------------------------------------------------------------

void accountDefaults(const std::optional<std::string>& body) {
    const std::string target = "/accounts/settings/default";
    const std::string route = "POST " + target;
    const Answer before = get(target);
    vq::models::AccountDefaultSettings req;
    bool ok = body && decodeText(*body, req) && !req.Settings.empty();
    for (const auto& s : req.Settings) ok = ok && s.IsSupported() && s.IntValue >= -1;
    const Answer a = Service::Get().Serve({"POST", target, {}, body});
    const Answer after = get(target);
    if (!ok) {
        expectStatus(a, 400, route);
        return expectUnchanged(before, after, route);
    }
    expectStatus(a, 200, route);
    const json::value answered = Service::Parse(a, route), shown = Service::Parse(after, route);
    if (answered != shown) fail(route + ": the change answered " + a.body + " but reads back as " + after.body);
    // Each name holds the last value sent for it; the others stay.
    const json::value was = Service::Parse(before, route);
    for (const auto& item : shown.at("settings").as_array()) {
        const std::string name(item.at("setting").as_string());
        std::optional<int64_t> last;
        for (const auto& s : req.Settings)
            if (s.Setting == name) last = s.IntValue;
        json::value previous;
        for (const auto& b : was.at("settings").as_array())
            if (b.at("setting") == item.at("setting")) previous = b.at("int_value");
        if (item.at("int_value") != (last ? json::value(*last) : previous))
            fail(route + ": " + name + " reads back as " + json::serialize(item.at("int_value")));
    }
}

// ---- one sender object's limit and white-list switch ----------------------------------------

struct Object {
    const char* type;
    const char* id;
    const char* name;
};
// Seeded with one message each, so that the statistics show them.
const Object kObjects[] = {{"account", "fz-a", "fzacct"},
                           {"domain", "fz-d", "fz.example"},
                           {"sender_email", "fz-s", "info@fz.example"},
                           {"script", "fz-sc", "/home/fz/send.php"}};

void seedObjects() {
    auto& s = Service::Get();
    s.ExecAM("INSERT OR IGNORE INTO so_accounts (id, account_name) VALUES ('fz-a', 'fzacct')");
    s.ExecAM("INSERT OR IGNORE INTO so_domains (id, account_id, domain_name) VALUES ('fz-d', 'fz-a', 'fz.example')");
    s.ExecAM("INSERT OR IGNORE INTO so_sender_emails (id, account_id, domain_id, sender_email) VALUES "
             "('fz-s', 'fz-a', 'fz-d', 'info@fz.example')");
    s.ExecAM("INSERT OR IGNORE INTO so_scripts (id, account_id, script_name) VALUES ('fz-sc', 'fz-a', '/home/fz/send.php')");
    for (const auto& o : kObjects) s.ExecAM(fmt::format("INSERT INTO so_stats (so_id, ham_count) VALUES ('{}', 1)", o.id));
}

// The object of that id anywhere in the statistics tree.
const json::value* findInTree(const json::value& v, const std::string& id) {
    if (v.is_array()) {
        for (const auto& e : v.as_array())
            if (auto* f = findInTree(e, id)) return f;
    } else if (v.is_object()) {
        if (v.as_object().contains("id") && v.at("id") == json::value(id)) return &v;
        for (const auto& kv : v.as_object())
            if (auto* f = findInTree(kv.value(), id)) return f;
    }
    return nullptr;
}

int64_t serverDefaultFor(const std::string& type) {
    const json::value d = Service::Parse(get("/so/limits/defaults"), "GET /so/limits/defaults");
    return d.at(type).to_number<int64_t>();
}

void objectLimit(uint8_t param, const std::optional<std::string>& body) {
    // Path: one of the four objects, its type word unknown, or an id that is not stored.
    const Object& o = kObjects[param & 3];
    const bool unknownType = (param >> 2) % 4 == 1, missing = (param >> 2) % 4 == 2;
    const std::string type = unknownType ? std::string(o.type) + "s" : o.type;
    const std::string target = fmt::format("/so/{}/{}/limit", missing ? "fz-none" : o.id, type);
    const std::string route = "PUT " + target;
    const std::string stats = "/so/stats?since=1";
    const Answer before = get(stats);
    v1::SOLimit req;
    // A limit absent or null is refused as one below -1 is.
    const bool ok = body && decodeFirst(*body, req) && req.Limit && *req.Limit >= -1 && !unknownType && !missing;
    const Answer a = Service::Get().Serve({"PUT", target, {}, body});
    const Answer after = get(stats);
    if (!ok) {
        expectStatus(a, 400, route);
        return expectUnchanged(before, after, route);
    }
    expectStatus(a, 200, route);
    const json::value tree = Service::Parse(after, route);
    const json::value* shown = findInTree(tree, o.id);
    if (!shown) fail(route + ": the object left the statistics: " + after.body);
    const int64_t want = *req.Limit == -1 ? serverDefaultFor(o.type) : *req.Limit;
    if (shown->at("limit") != json::value(want))
        fail(route + ": limit " + std::to_string(*req.Limit) + " reads back as " + json::serialize(*shown));
}

bool listed(const json::value& list, const char* key, const std::string& name) {
    if (!list.as_object().contains(key)) return false;
    for (const auto& e : list.at(key).as_array())
        if (e.as_string() == name) return true;
    return false;
}

void objectWhitelist(uint8_t param, const std::optional<std::string>& body) {
    const Object& o = kObjects[param & 3];
    const std::string target = fmt::format("/so/{}/{}/whitelist", o.id, o.type);
    const std::string route = "PUT " + target;
    const Answer before = get("/whitelist/sender");
    v1::SOWhitelisted req;
    const bool ok = body && decodeFirst(*body, req) && req.Whitelisted.has_value();
    const Answer a = Service::Get().Serve({"PUT", target, {}, body});
    const Answer after = get("/whitelist/sender");
    if (ok && req.Name.empty()) {
        // The white list refuses a nameless entry, and the route counts that as its failure.
        expectStatus(a, 500, route);
        return expectUnchanged(before, after, route);
    }
    if (!ok) {
        expectStatus(a, 400, route);
        return expectUnchanged(before, after, route);
    }
    expectStatus(a, 200, route);
    // Only addresses and domains are listed; the other kinds do not show there.
    const char* key = std::string_view(o.type) == "domain" ? "domains" : std::string_view(o.type) == "sender_email" ? "emails" : nullptr;
    const json::value shown = Service::Parse(after, route);
    if (key && listed(shown, key, req.Name) != *req.Whitelisted)
        fail(route + ": " + (*req.Whitelisted ? "added " : "removed ") + json::serialize(json::value(req.Name)) +
             " but the list shows " + after.body);
    if (!key) expectUnchanged(before, after, route);
}

// ---- the server defaults --------------------------------------------------------------------

void serverDefaults(const std::optional<std::string>& body) {
    const std::string target = "/so/limits/defaults";
    const std::string route = "POST " + target;
    const Answer before = get(target);
    v1::LimitsDefault req;
    const bool ok = body && decodeFirst(*body, req) && req.Account >= 0 && req.Domain >= 0 && req.Script >= 0 &&
                    req.SenderEmail >= 0;
    const Answer a = Service::Get().Serve({"POST", target, {}, body});
    const Answer after = get(target);
    if (!ok) {
        expectStatus(a, 400, route);
        return expectUnchanged(before, after, route);
    }
    expectStatus(a, 200, route);
    if (Service::Parse(a, route) != json::value_from(req)) fail(route + ": the answer is not the body as decoded: " + a.body);
    v1::LimitsDefault stored = req;
    // Only the two known modes are kept; any other is stored as counting by sender.
    if (stored.LimitMode != 1 && stored.LimitMode != 2) stored.LimitMode = 1;
    if (Service::Parse(after, route) != json::value_from(stored))
        fail(route + ": " + json::serialize(json::value_from(req)) + " reads back as " + after.body);
}

// ---- the white-list change ----------------------------------------------------------------

void whitelistChange(uint8_t param, const std::optional<std::string>& body) {
    const char* const sides[] = {"sender", "recipient", "sender", "Sender"};
    const char* const ops[] = {"add", "remove", "add", "delete"};
    const std::string side = sides[param & 3], op = ops[(param >> 2) & 3];
    const std::string target = "/whitelist/" + side + "/" + op;
    const std::string route = "POST " + target;
    const bool goodPath = side != "Sender" && op != "delete";
    const std::string list = "/whitelist/" + (goodPath ? side : std::string("sender"));
    const Answer before = get(list);
    std::vector<v1::WhitelistPostReq> items;
    bool ok = goodPath && body && decodeFirst(*body, items);
    bool nameless = false;
    for (const auto& i : items) {
        ok = ok && (i.Type == "email" || i.Type == "domain");
        nameless = nameless || i.Value.empty();
    }
    const Answer a = Service::Get().Serve({"POST", target, {}, body});
    const Answer after = get(list);
    if (!ok) {
        expectStatus(a, 400, route);
        return expectUnchanged(before, after, route);
    }
    // The white list refuses a nameless entry; the route applies the others and answers 500.
    expectStatus(a, nameless ? 500 : 200, route);
    const json::value shown = Service::Parse(after, route);
    for (const auto& i : items) {
        if (i.Value.empty()) continue;
        if (listed(shown, i.Type == "email" ? "emails" : "domains", i.Value) != (op == "add"))
            fail(route + ": " + json::serialize(json::value(i.Value)) + " reads back as " + after.body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const bool seeded = (seedObjects(), true);
    (void)seeded;
    const uint8_t route = data[0] % 6, param = data[1];
    std::optional<std::string> body;
    if (!(param & 0x80)) body = std::string(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (route) {
        case 0: accountSettings(param, body); break;
        case 1: accountDefaults(body); break;
        case 2: objectLimit(param, body); break;
        case 3: objectWhitelist(param, body); break;
        case 4: serverDefaults(body); break;
        case 5: whitelistChange(param, body); break;
    }
    static int runs = 0;
    if (++runs % kRunsPerWipe == 0) Service::Get().ExecAM("DELETE FROM so_white_black_list");
    return 0;
}
