// Thin adapters: each handler reads its request, calls one operation of another part and turns
// the outcome into the route's answer. Only the filter switch reads a body, and only a small one.
#include "apiserver/small_routes.h"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>
#include <tinyxml2.h>

#include "apiserver/middleware.h"
#include "apiserver/util/parse.h"
#include "core/gofmt.h"
#include "core/io.h"
#include "helpers/json.h"
#include "helpers/strings.h"
#include "instr/sentry/sentry.h"

namespace vq::apiserver {

namespace json = boost::json;
using core::Error;
using core::Fail;
using core::Result;
using rspamd::FilteringSettings;

namespace {

// The shared 501 answer for a handler whose collaborator was not given at construction. Each
// handler tests its own pointer or function before anything else, so a missing part leads here
// instead of to a null dereference or an empty std::function call.
HandlerResult unavailable(std::string_view what) {
    return Refuse(501, Error::New(fmt::format("{} is not available in this process", what)));
}

// A switch written as text: the spellings a boolean has in the service's other readers, white
// space around it cut; nothing at all is false.
Result<bool> parseFlag(std::string_view text) {
    // Trimming comes before the empty test, so a value of blanks alone counts as false just as an
    // empty one does. This matters for XML, where decodeXML keeps the white space around the
    // value.
    std::string_view t = helpers::TrimSpace(text);
    if (t.empty()) return false;
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
        if (t == yes) return true;
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
        if (t == no) return false;
    // Spellings outside the two lists are errors, not false: "yes" or "on" fails here and the
    // caller gets a 400, with the filter left as it was.
    return Fail(util::NumError("ParseBool", t, "invalid syntax"));
}

// "since_days" as a decimal int with an optional sign; zero and negative numbers stand.
Result<int> sinceDays(const QueryValues& q) {
    // Both statistics handlers take their day count from here, so they share the default and the
    // error texts. Absent and empty look the same at this point: "since_days=" gives 7,
    // "since_days=-3" gives -3, and "since_days=3000000000" parses as a 64-bit number but is
    // refused where int has 32 bits.
    std::string v = FirstValue(q, "since_days");
    if (v.empty()) return kDefaultSinceDays;
    int64_t n = VQ_TRY(util::ParseSigned(v, "Atoi"));
    // The store counts days in an int: a number beyond it is refused rather than cut down.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        return Fail(util::NumError("Atoi", v, "value out of range"));
    return static_cast<int>(n);
}

// ---- the filter-switch body ---------------------------------------------------------------

enum class BodyKind { Unknown, JSON, XML, Form };

BodyKind bodyKind(std::string_view contentType) {
    // Cuts the parameters off before comparing: "application/json; charset=utf-8" has its ";" at
    // index 16, so the first 16 characters remain. Without a ";" find gives npos and substr keeps
    // the whole string. An empty header gives an empty media type, which ends as Unknown.
    std::string_view media = helpers::TrimSpace(contentType.substr(0, contentType.find(';')));
    if (media == "application/json" || media == "text/javascript") return BodyKind::JSON;
    if (media == "application/xml" || media == "text/xml") return BodyKind::XML;
    if (media == "application/x-www-form-urlencoded") return BodyKind::Form;
    return BodyKind::Unknown;
}

// A document type declaration is the one place where XML defines entities of its own; the
// parser keeps every such declaration (and "<!ENTITY" anywhere else) as an unknown node.
bool holdsDeclarations(const tinyxml2::XMLNode& node) {
    // Walks the whole tree depth first, as an unknown node may sit inside an element as well as at
    // the top. The ordinary "<?xml ...?>" line is a declaration node in tinyxml2, not an unknown
    // one, so it does not trip this test.
    for (const tinyxml2::XMLNode* n = node.FirstChild(); n; n = n->NextSibling()) {
        if (n->ToUnknown()) return true;
        if (holdsDeclarations(*n)) return true;
    }
    return false;
}

// Reads the flag from the first matching child directly under the root element. The root's own
// name is not examined, and deeper or repeated elements of that name are not looked at.
Result<FilteringSettings> decodeXML(std::string_view body) {
    // Entity processing on expands the five predefined entities and character references only;
    // any other "&name;" stays as written.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    // The length is passed along because a string_view need not end in a null byte.
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        return Fail(fmt::format("xml: {}", doc.ErrorStr()));
    // This must stand before the flag is looked up, so that no value is taken from a document that
    // is going to be refused.
    if (holdsDeclarations(doc)) return Fail("xml: document type declarations are not accepted");
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) return Fail("xml: no root element");
    FilteringSettings out;
    const tinyxml2::XMLElement* flag = root->FirstChildElement(kAllowExecutablesField);
    // A document without the element is no error here: the settings go back as constructed, and
    // the Bind call in bindFilteringSettings has the next say on them.
    if (!flag) return out;
    // GetText looks at text only, so a nested element could otherwise be passed over and the flag
    // read as empty, which parseFlag turns into false.
    if (flag->FirstChildElement())
        return Fail(fmt::format("xml: element <{}> holds elements instead of a value", kAllowExecutablesField));
    // GetText gives null for an element without text, such as an empty tag. The null becomes ""
    // below, because building a string_view from a null pointer is undefined.
    const char* text = flag->GetText();
    out.AllowWindowsExecutableAttachments = VQ_TRY(parseFlag(text ? text : ""));
    return out;
}

// The value 0 to 15 of a hex digit in either case, or -1 for other characters, which formUnescape
// uses as its mark of a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One name or value of a form: "+" is a blank, %XX a byte; a broken escape is an error, since
// a field skipped in silence would switch the filter by a value the caller never sent.
Result<std::string> formUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must lie inside the string: for "%41" i is 0 and 2 < 3 holds, while for
            // "%4" 2 < 2 fails and both values become -1, so nothing past the end is read.
            int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
            // substr stops at the end of the string, so an escape cut short is quoted as far as it
            // goes: "a%4" reports "%4".
            if (hi < 0 || lo < 0) return Fail(fmt::format("invalid URL escape {}", core::Quote(s.substr(i, 3))));
            // For "%2B" this is 2 * 16 + 11 = 43, the code of "+". A plus sign that arrives
            // escaped therefore stays a plus and does not become a blank.
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own increment then steps past the "%".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Result<FilteringSettings> decodeForm(std::string_view body) {
    std::optional<std::string> value;
    // The split on "&" and "=" comes before unescaping, so an escaped "%26" or "%3D" stays part of
    // its name or value instead of cutting it in two.
    for (const auto& pair : helpers::Split(body, '&')) {
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // When the pair has no "=", eq is npos and the whole pair is the name; its value is then
        // empty, which parseFlag reads as false.
        auto name = VQ_TRY(formUnescape(std::string_view(pair).substr(0, eq)));
        auto v = VQ_TRY(formUnescape(eq == std::string::npos ? std::string_view{} : std::string_view(pair).substr(eq + 1)));
        // The first occurrence wins: with the field sent as 1 and then as 0 the result is true.
        // Later pairs and unknown names are still unescaped above, so a broken escape in one of
        // them refuses the whole body.
        if (name == kAllowExecutablesField && !value) value = std::move(v);
    }
    FilteringSettings out;
    if (value) out.AllowWindowsExecutableAttachments = VQ_TRY(parseFlag(*value));
    return out;
}

// The body, or the status and error of its refusal.
struct BoundBody {
    // Exactly one of settings and err is filled by bindFilteringSettings, so its caller tests
    // settings and may then dereference err without a second check.
    std::optional<FilteringSettings> settings;
    int status = 400;
    std::optional<Error> err;
};

// Runs the checks from cheapest to dearest: content type, declared length, the bytes read,
// decoding, then the settings' own Bind. Each failure gets the same "failed to interpret body"
// prefix, with 413 for size and 400 for the rest.
BoundBody bindFilteringSettings(Request& r) {
    auto refuse = [](int status, const Error& cause) {
        return BoundBody{std::nullopt, status, core::Wrap(cause, "failed to interpret body")};
    };
    std::string contentType = r.header.Get("Content-Type");
    // The type is checked first, so a body that could never be taken is not read at all.
    if (bodyKind(contentType) == BodyKind::Unknown)
        return refuse(400, Error::New(fmt::format("unable to decode a body of content type {}", core::Quote(contentType))));
    const Error tooLarge = Error::New(fmt::format("request body larger than {} bytes", kFilterSettingsBodyLimit));
    // The declared length can only refuse early. It may be absent or wrong, so the read loop below
    // counts the bytes that really arrive as well.
    if (r.contentLength > static_cast<int64_t>(kFilterSettingsBodyLimit)) return refuse(413, tooLarge);

    std::string body;
    // A request without a body goes on as an empty string, and the decoder for its type decides
    // what that means: an empty form leaves the field unset, while empty XML is a parse error.
    if (r.body) {
        char buf[16384];
        for (;;) {
            auto got = r.body->Read(buf, sizeof buf);
            if (!got) {
                // End of input arrives as an error value and is the one way out of the loop that
                // leads on to decoding.
                if (got.error().Is(core::ErrEOF)) break;
                return refuse(400, got.error());
            }
            // Tested before appending, so the string does not grow past the limit. A body of
            // exactly 65536 bytes passes; with 65530 bytes held, a read of 10 more makes 65540 and
            // is refused.
            if (body.size() + *got > kFilterSettingsBodyLimit) return refuse(413, tooLarge);
            body.append(buf, *got);
        }
    }
    auto settings = DecodeFilteringSettings(contentType, body);
    if (!settings) return refuse(400, settings.error());
    if (auto st = settings->Bind(); !st) return refuse(400, st.error());
    return {std::move(*settings), 200, std::nullopt};
}

}  // namespace

Result<FilteringSettings> DecodeFilteringSettings(std::string_view contentType, std::string_view body) {
    switch (bodyKind(contentType)) {
        case BodyKind::JSON: {
            FilteringSettings out;
            VQ_TRY(helpers::Unmarshal(body, out));
            return out;
        }
        case BodyKind::XML: return decodeXML(body);
        case BodyKind::Form: return decodeForm(body);
        // Leaves the switch for the error below. bindFilteringSettings has already turned such
        // types away, but this function is also declared in the header and has to stand on its
        // own.
        case BodyKind::Unknown: break;
    }
    return Fail(fmt::format("unable to decode a body of content type {}", core::Quote(contentType)));
}

// ---- SmallRoutes ----------------------------------------------------------------------------

SmallRoutes::SmallRoutes(std::shared_ptr<rspamd::Client> rspamd, DailyStatsReader dailyStats,
                         std::shared_ptr<models::incoming::ConfigManager> incoming, instr::log::Logger logger)
    : rspamd_(std::move(rspamd)), dailyStats_(std::move(dailyStats)), incoming_(std::move(incoming)),
      logger_(std::move(logger)) {}

// The order inside each list matters: Identify writes the caller's name into the request headers,
// and Root or Permit then reads it. The per-account route takes Permit, which lets an account see
// its own statistics; the others are for root.
void SmallRoutes::Register(RouteTable& routes, const Steps& steps) const {
    routes.Add("GET", "settings", {steps.Identify(), steps.Root(), Bind(this, &SmallRoutes::getRspamdFilterSettings)});
    routes.Add("PUT", "settings", {steps.Identify(), steps.Root(), Bind(this, &SmallRoutes::updateRspamdFilterSettings)});
    routes.Add("GET", "/server/incoming/stat",
               {steps.Identify(), steps.Root(), Bind(this, &SmallRoutes::getServerRspamdIncomingStats)});
    routes.Add("GET", "/server/incoming/is-enabled",
               {steps.Identify(), steps.Root(), Bind(this, &SmallRoutes::isIncomingEnabled)});
    routes.Add("GET", "/accounts/{accountName}/incoming-stat",
               {steps.Identify(), steps.Permit(), Bind(this, &SmallRoutes::getRspamdIncomingStats)});
}

HandlerResult SmallRoutes::getRspamdFilterSettings(ResponseWriter&, Request& r) const {
    if (!rspamd_) return unavailable("the rspamd controller");
    auto settings = rspamd_->GetFilteringSettings(r.ctx);
    if (!settings) return Refuse(500, settings.error());
    return {rspamd::ToJson(*settings), 200, std::nullopt};
}

// The body is read and checked in full before rspamd is called, so a refused body changes nothing
// there. The answer repeats the settings decoded from the request; rspamd is not asked again for
// its state.
HandlerResult SmallRoutes::updateRspamdFilterSettings(ResponseWriter&, Request& r) const {
    if (!rspamd_) return unavailable("the rspamd controller");
    auto bound = bindFilteringSettings(r);
    if (!bound.settings) return Refuse(bound.status, *bound.err);
    if (auto st = rspamd_->PostExecutableAttachmentsFilteringSettings(r.ctx, bound.settings->AllowWindowsExecutableAttachments);
        !st)
        return Refuse(500, st.error());
    return {rspamd::ToJson(*bound.settings), 200, std::nullopt};
}

HandlerResult SmallRoutes::getServerRspamdIncomingStats(ResponseWriter&, Request& r) const {
    if (!dailyStats_) return unavailable("the incoming statistics");
    const auto q = r.Query();
    // Only the exact text "true" turns this on; "1" or "True" counts as false, unlike the
    // spellings parseFlag takes.
    bool withAccounts = FirstValue(q, "with_accounts") == "true";
    auto days = sinceDays(q);
    if (!days) {
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to parse since_days", days.error());
        return Refuse(400, days.error());
    }
    // No account name is given here, and the breakdown by domain stays off; getRspamdIncomingStats
    // passes the account and keeps the breakdown by account off.
    auto items = dailyStats_(*days, false, withAccounts, std::nullopt);
    if (!items) {
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to get daily stat", items.error());
        return Refuse(500, items.error());
    }
    json::object o;
    o["items"] = json::value_from(*items);
    // This is the number of days asked for, not the number of items returned: without "since_days"
    // it is 7 even if the reader finds fewer days.
    o["max_count"] = *days;
    return {json::value(std::move(o)), 200, std::nullopt};
}

HandlerResult SmallRoutes::getRspamdIncomingStats(ResponseWriter&, Request& r) const {
    if (!dailyStats_) return unavailable("the incoming statistics");
    const auto q = r.Query();
    bool withDomains = FirstValue(q, "with_domains") == "true";
    std::string account = r.URLParam("accountName");
    auto days = sinceDays(q);
    if (!days) {
        // Failures here go to the hub of this request, where the server-wide handler uses the
        // object's logger and the Sentry helper.
        requestHub(r)->CaptureException(days.error());
        return Refuse(400, days.error());
    }
    auto items = dailyStats_(*days, withDomains, false, account);
    if (!items) {
        requestHub(r)->CaptureException(items.error());
        return Refuse(500, items.error());
    }
    json::object o;
    o["account"] = account;
    o["items"] = json::value_from(*items);
    o["max_count"] = *days;
    return {json::value(std::move(o)), 200, std::nullopt};
}

HandlerResult SmallRoutes::isIncomingEnabled(ResponseWriter&, Request& r) const {
    if (!incoming_) return unavailable("the incoming-filtration config");
    auto cfg = incoming_->GetIncomingConfig();
    if (!cfg) {
        Error err = Error::WrapText(cfg.error(), "failed to get incoming config " + cfg.error().Message());
        requestHub(r)->CaptureException(err);
        return Refuse(500, err);
    }
    // Each state other than kStateEnabled is answered as false; only a config that cannot be
    // obtained is an error.
    return {json::value{{"is_enabled", cfg->State == models::incoming::kStateEnabled}}, 200, std::nullopt};
}

}  // namespace vq::apiserver
