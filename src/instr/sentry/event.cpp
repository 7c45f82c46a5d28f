#include "instr/sentry/event.h"

#include "core/utf8.h"
#include "helpers/timeutil.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "build_info.h"

namespace vq::instr::sentry {

namespace json = boost::json;

namespace {

// Reports must never carry credentials or the caller's identity as the API established it.
const char* const kStrippedHeaders[] = {"authorization", "cookie", "tq-defined-user-uid", "tq-defined-role",
                                        "tq-auth-via"};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool strippedHeader(const std::string& name) {
    std::string l = lower(name);
    for (const char* h : kStrippedHeaders)
        if (l == h) return true;
    return false;
}

// The e-mail storing route: its body is a quarantined message, which must not leave the host.
bool isEmailsRoute(std::string_view url) {
    if (size_t q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
    while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
    constexpr std::string_view suffix = "/emails";
    return url.size() >= suffix.size() && url.substr(url.size() - suffix.size()) == suffix;
}

// The collector rejects invalid UTF-8; bytes that do not form a character become U+FFFD.
std::string validUtf8(std::string_view s) { return core::ToValidUtf8(s); }

json::string js(std::string_view s) { return json::string(validUtf8(s)); }

std::string timestampText(core::SysTime t) { return helpers::FormatTimestamp(t, 6, helpers::Zone::UTC); }

json::object sdkObject() {
    return json::object{{"name", ClientName()}, {"version", VQ_BUILD_VERSION}};
}

json::object eventJson(const Event& e) {
    json::object o;
    o["event_id"] = e.eventId;
    o["timestamp"] = timestampText(e.timestamp);
    o["platform"] = "native";
    o["level"] = e.level;
    o["logger"] = "ve-quarantine";
    if (!e.serverName.empty()) o["server_name"] = js(e.serverName);
    o["release"] = js(e.release);
    o["environment"] = js(e.environment);
    if (!e.message.empty()) o["message"] = json::object{{"formatted", js(e.message)}};
    if (!e.exceptions.empty()) {
        json::array values;
        for (size_t i = 0; i < e.exceptions.size(); ++i) {
            json::object v{{"type", js(e.exceptions[i].type)}, {"value", js(e.exceptions[i].value)}};
            if (i + 1 == e.exceptions.size())
                v["mechanism"] = json::object{{"type", e.panic ? "panic" : "generic"}, {"handled", !e.panic}};
            values.push_back(std::move(v));
        }
        o["exception"] = json::object{{"values", std::move(values)}};
    }
    json::object tags;
    for (const auto& [k, v] : e.tags) tags[validUtf8(k)] = js(v);
    o["tags"] = std::move(tags);
    if (!e.fingerprint.empty()) {
        json::array fp;
        for (const auto& f : e.fingerprint) fp.push_back(js(f));
        o["fingerprint"] = std::move(fp);
    }
    if (e.request) {
        const RequestInfo& r = *e.request;
        json::object req{{"method", js(r.method)}, {"url", js(r.url)}};
        if (!r.query.empty()) req["query_string"] = js(r.query);
        if (!r.data.empty()) req["data"] = js(r.data);
        json::object headers;
        for (const auto& [k, v] : r.headers) headers[validUtf8(k)] = js(v);
        req["headers"] = std::move(headers);
        o["request"] = std::move(req);
    }
    o["sdk"] = sdkObject();
    return o;
}

}  // namespace

std::string ClientName() { return "ve-quarantine.sentry/" VQ_BUILD_VERSION; }

std::string CutUtf8(std::string text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    // Step back over at most three continuation bytes to the start of the split character;
    // text that is not UTF-8 at all is cut at the byte limit.
    for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++k) --n;
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = max;
    text.resize(n);
    return text;
}

std::optional<Event> BeforeSend(Event event, const std::optional<core::Error>& origin,
                                const std::string& localIP) {
    if (origin) {
        // Case-blind: the C library spells the ENOSPC text "No space left on device".
        std::string text = lower(origin->Message());
        if (text.find("no space left on device") != std::string::npos ||
            text.find("database or disk is full") != std::string::npos)
            return std::nullopt;
    }
    event.tags["ip_address"] = localIP;
    event.tags["full_version"] = fmt::format("version={}, date={}", VQ_BUILD_VERSION, VQ_BUILD_DATE);
    if (event.request) {
        RequestInfo& r = *event.request;
        std::erase_if(r.headers, [](const auto& kv) { return strippedHeader(kv.first); });
        if (r.method == "POST" && isEmailsRoute(r.url)) r.data.clear();
        else if ((r.method == "POST" || r.method == "PUT") && r.data.size() > kMaxRequestBodyBytes)
            r.data = CutUtf8(std::move(r.data), kMaxRequestBodyBytes);
    }
    return event;
}

std::string EncodeEnvelope(const Event& event, core::SysTime sentAt) {
    std::string payload = json::serialize(eventJson(event));
    json::object header{{"event_id", event.eventId}, {"sent_at", timestampText(sentAt)}, {"sdk", sdkObject()}};
    json::object item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    std::string out = json::serialize(header);
    out += '\n';
    out += json::serialize(item);
    out += '\n';
    out += payload;
    out += '\n';
    return out;
}

std::string NewEventId() {
    uuid_t u;
    uuid_generate_random(u);
    std::string id;
    id.reserve(32);
    for (unsigned char b : u) id += fmt::format("{:02x}", b);
    return id;
}

}  // namespace vq::instr::sentry
