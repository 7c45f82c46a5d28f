// libFuzzer target for the mail filter's verdict request: the "MTA-ID" header and the JSON
// request body, read by the verdict route and answered by the whole plugin chain over a real
// activity-monitor database. The input is the header's value, a line feed, then the body (no
// line feed: no header, all body). Besides crashes, hangs and sanitizer reports it checks:
//  - the answer's status is 200 or 400, never 500 (the store is sound throughout) nor 499 (the
//    filter is connected throughout);
//  - 400 exactly when the body does not decode to a request, its "rcpt_count" is not from 1 to
//    1000000, or an outgoing request lacks what the analysis needs (docs/api.md, "Verdicts"):
//    no account, an account without a name, or more than one account, or more than one
//    "sender_info" entry, for a message that is not forwarded (a script's message takes its
//    account's name only); every other request is answered with a verdict;
//  - a 200 carries "Content-Type" "application/json" and an object with only "tessarin": a
//    list of objects with "hits" (at least one, each with a text "name" and a numeric
//    "result"), a text "name" and one of the four object types; any other answer has no body;
//  - a request that decodes encodes to JSON that decodes to the same request, and encodes
//    again to the same bytes.
// A request beyond one run's bounds (accounts, senders) is decoded but not sent.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "activitymonitor/api_json.h"
#include "activitymonitor/http_api.h"
#include "api_service.h"
#include "core/io.h"

using namespace apifuzz;
namespace v1 = vq::activitymonitor::generated::api::v1;

namespace {

// One run adds a handful of sender objects at most; a larger request is only decoded.
constexpr size_t kMaxAccounts = 4;
constexpr size_t kMaxSenders = 4;
// Route calls that counted a message between two wipes of the activity tables.
constexpr int kRunsPerWipe = 4096;

std::optional<v1::TessarinReq> decode(std::string_view body) {
    vq::core::MemoryReader in(body);
    auto v = vq::helpers::DecodeFirstValue(in);
    if (!v) return std::nullopt;
    v1::TessarinReq req;
    if (!ReadValue(*v, "", req)) return std::nullopt;
    return req;
}

// Whether the route refuses the request as the caller's fault (400) although it decodes with a
// count in range: an outgoing request without an account, one of several accounts of a
// forwarded message without a name, or a message that is not forwarded with more than one
// account, an account without a name, or (unless a script sent it) more than one sender.
// Incoming requests build no sender objects and are never refused.
bool lacksWhatTheAnalysisNeeds(const v1::TessarinReq& req) {
    if (req.Direction && *req.Direction == "in") return false;
    if (req.Accounts.empty()) return true;
    if (req.Forwarded) {
        for (const auto& a : req.Accounts)
            if (a.Name.empty()) return true;
        return false;
    }
    if (req.Accounts.size() > 1 || req.Accounts[0].Name.empty()) return true;
    if (req.ScriptName && !req.ScriptName->empty()) return false;
    return req.Accounts[0].SenderInfo.size() > 1;
}

bool small(const v1::TessarinReq& req) {
    if (req.Accounts.size() > kMaxAccounts) return false;
    for (const auto& a : req.Accounts)
        if (a.SenderInfo.size() > kMaxSenders) return false;
    return true;
}

void checkRoundTrip(const v1::TessarinReq& req) {
    auto text = vq::helpers::Encode(v1::ToJson(req), 0, vq::helpers::KeyOrder::AsStored);
    if (!text) fail("a decoded request does not encode: " + text.error().Message());
    auto again = decode(*text);
    if (!again) fail("the encoded request does not decode: " + *text);
    if (!(*again == req)) fail("the request came back changed: " + *text);
    auto text2 = vq::helpers::Encode(v1::ToJson(*again), 0, vq::helpers::KeyOrder::AsStored);
    if (!text2 || *text2 != *text) fail("the request encodes differently the second time: " + *text);
}

void checkVerdict(const Answer& a) {
    const json::value v = Service::Parse(a, "verdict");
    static const std::set<std::string> kTypes = {"account", "domain", "sender_email", "script"};
    if (!v.is_object() || v.as_object().size() != 1 || !v.as_object().contains("tessarin") ||
        !v.at("tessarin").is_array())
        fail("a verdict is not {\"tessarin\": [...]}: " + a.body);
    for (const auto& o : v.at("tessarin").as_array()) {
        if (!o.is_object() || o.as_object().size() != 3) fail("a verdict entry is not an object of three: " + a.body);
        const auto& e = o.as_object();
        if (!e.contains("hits") || !e.at("hits").is_array() || e.at("hits").as_array().empty())
            fail("a verdict entry without hits: " + a.body);
        if (!e.contains("name") || !e.at("name").is_string()) fail("a verdict entry without a name: " + a.body);
        if (!e.contains("type") || !e.at("type").is_string() || !kTypes.count(std::string(e.at("type").as_string())))
            fail("a verdict entry of an unknown type: " + a.body);
        for (const auto& h : e.at("hits").as_array())
            if (!h.is_object() || h.as_object().size() != 2 || !h.as_object().contains("name") ||
                !h.at("name").is_string() || !h.as_object().contains("result") || !h.at("result").is_number())
                fail("a hit is not {name, result}: " + a.body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    Call c{"POST", "/tessarin", {{"Authorization", "Bearer " + kFilterToken}}, std::string(in)};
    if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
        if (nl > 0) c.headers.emplace_back("MTA-ID", std::string(in.substr(0, nl)));
        c.body = std::string(in.substr(nl + 1));
    }

    const auto req = decode(*c.body);
    if (req) checkRoundTrip(*req);
    const bool counted = req && req->RcptCount >= 1 && req->RcptCount <= vq::activitymonitor::kMaxRecipientCount;
    if (counted && !small(*req)) return 0;
    const bool refused = !counted || lacksWhatTheAnalysisNeeds(*req);

    const Answer a = Service::Get().Serve(c);
    if (refused && a.status != 400)
        fail("a request that does not decode, counts no recipient or too many, or lacks what the analysis needs got " +
             std::to_string(a.status));
    if (!refused && a.status != 200) fail("a request the monitor can count got " + std::to_string(a.status));
    if (a.status == 200) checkVerdict(a);
    else if (a.hasBody() || !a.contentType.empty()) fail("a refusal with a body or a content type");

    static int runs = 0;
    if (!refused && ++runs % kRunsPerWipe == 0) Service::Get().WipeActivity();
    return 0;
}
