// libFuzzer target for the body of the executable-attachment filter switch (PUT settings) in
// its three encodings: JSON, XML and a URL-encoded form, chosen by the declared content type.
// The route runs in process with the real rspamd client, whose HTTP peer here is the plugin
// keeping its switch in a file. The input's first byte chooses the content type (or a refused
// one, or the value mode below); the rest is the body. Besides crashes, hangs and sanitizer
// reports it checks:
//  - the route answers 200 exactly when the body decodes in its content type, else 400 (413
//    above the body limit); a 200 answers the decoded switch;
//  - after a 200 the plugin's file and the GET route show the decoded switch; after a refusal
//    neither changed and nothing reached the plugin;
//  - the decoders agree: a switch decoded from one encoding, written in the other two, decodes
//    to the same value; and in the value mode, where the body is the switch's text put into
//    each encoding, the XML element and the form field decode alike, and the JSON member agrees
//    with them wherever it decodes too (a JSON true or false always has their meaning).
#include <cstdint>
#include <string>
#include <string_view>

#include "api_service.h"
#include "apiserver/small_routes.h"
#include "helpers/http_client.h"
#include "rspamd/client.h"
#include "support/scratch.h"

using namespace apifuzz;
using vq::rspamd::FilteringSettings;

namespace {

const std::string kField = vq::apiserver::kAllowExecutablesField;

// The suite's plugin as far as the switch goes: a POST stores its body in the file, a GET
// answers the file.
class PluginPeer final : public vq::helpers::HTTPClient {
public:
    explicit PluginPeer(std::string file) : file_(std::move(file)) {
        vqtest::WriteFile(file_, "{\"" + kField + "\":false}");
    }
    vq::core::Result<vq::helpers::HTTPResponse> Do(const vq::helpers::HTTPRequest& req) override {
        if (req.url != "http://localhost/plugins/ve/attachment_filter") return vq::helpers::HTTPResponse{404, "{}", {}};
        if (req.method == "POST") {
            ++posts;
            vqtest::WriteFile(file_, std::string(req.body.value_or("")));
            return vq::helpers::HTTPResponse{200, "{\"success\":true}", {}};
        }
        return vq::helpers::HTTPResponse{200, vqtest::ReadFile(file_), {}};
    }
    const std::string& file() const { return file_; }
    int posts = 0;

private:
    std::string file_;
};

PluginPeer& peer() {
    static PluginPeer* p = [] {
        auto& s = Service::Get();
        auto made = std::make_shared<PluginPeer>(s.Dir() + "/attachment_filter.json");
        s.rspamd = std::make_shared<vq::rspamd::client>("http://localhost", s.Dir() + "/rspamd.sock", made);
        return made.get();
    }();
    return *p;
}

struct Type {
    const char* text;
    int encoding;  // 0 JSON, 1 XML, 2 form, -1 refused
};
const Type kTypes[] = {{"application/json", 0},
                       {"text/javascript", 0},
                       {"application/json; charset=utf-8", 0},
                       {"application/xml", 1},
                       {"text/xml", 1},
                       {"application/x-www-form-urlencoded", 2},
                       {"", -1},
                       {"text/plain", -1},
                       {"multipart/form-data", -1}};
const char* const kTypeOf[] = {"application/json", "application/xml", "application/x-www-form-urlencoded"};

std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string formEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The switch's text T written into each encoding.
std::string asJSON(std::string_view t) { return "{\"" + kField + "\":" + std::string(t) + "}"; }
std::string asXML(std::string_view t) { return "<settings><" + kField + ">" + xmlEscape(t) + "</" + kField + "></settings>"; }
std::string asForm(std::string_view t) { return kField + "=" + formEscape(t); }
std::string written(int encoding, std::string_view t) {
    return encoding == 0 ? asJSON(t) : encoding == 1 ? asXML(t) : asForm(t);
}

std::optional<bool> decode(int encoding, std::string_view body) {
    auto s = vq::apiserver::DecodeFilteringSettings(kTypeOf[encoding], body);
    if (!s) return std::nullopt;
    return s->AllowWindowsExecutableAttachments;
}

std::string show(std::optional<bool> v) { return v ? (*v ? "true" : "false") : "refused"; }

void checkCanonical(bool value) {
    const char* t = value ? "true" : "false";
    for (int e = 0; e < 3; ++e)
        if (decode(e, written(e, t)) != value) fail(std::string("the switch ") + t + " written as " + kTypeOf[e] + " reads as " + show(decode(e, written(e, t))));
}

void checkValueMode(std::string_view t) {
    const auto x = decode(1, asXML(t)), f = decode(2, asForm(t)), j = decode(0, asJSON(t));
    if (x != f) fail("the XML element reads " + show(x) + " but the form field " + show(f));
    if (j && x && *j != *x) fail("the JSON member reads " + show(j) + " but the XML element " + show(x));
    boost::system::error_code ec;
    json::value literal = json::parse(t, ec);
    if (!ec && literal.is_bool() && x != literal.as_bool())
        fail("a JSON " + show(literal.as_bool()) + " reads in XML and the form as " + show(x));
}

json::value switchJSON(bool v) { return json::value{{kField, v}}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto& plugin = peer();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const uint8_t mode = data[0] % 10;

    std::string contentType, body;
    int encoding;
    if (mode == 9) {
        checkValueMode(rest);
        encoding = static_cast<int>(size % 3);
        contentType = kTypeOf[encoding];
        body = written(encoding, rest);
    } else {
        contentType = kTypes[mode].text;
        encoding = kTypes[mode].encoding;
        body = std::string(rest);
    }
    std::optional<bool> want;
    if (encoding >= 0) want = decode(encoding, body);
    if (want) checkCanonical(*want);

    const std::string fileBefore = vqtest::ReadFile(plugin.file());
    const int postsBefore = plugin.posts;
    const Answer before = Service::Get().Serve({"GET", "/settings", {}, std::nullopt});
    Call put{"PUT", "/settings", {}, body};
    if (!contentType.empty()) put.headers.emplace_back("Content-Type", contentType);
    const Answer a = Service::Get().Serve(put);
    const Answer after = Service::Get().Serve({"GET", "/settings", {}, std::nullopt});
    if (before.status != 200 || after.status != 200) fail("GET settings failed");

    const bool tooLarge = body.size() > vq::apiserver::kFilterSettingsBodyLimit;
    if (!want || tooLarge) {
        if (a.status != (tooLarge && encoding >= 0 ? 413 : 400))
            fail("a body that does not decode as " + contentType + " got " + std::to_string(a.status));
        if (a.hasBody() || !a.contentType.empty()) fail("a refusal with a body");
        if (vqtest::ReadFile(plugin.file()) != fileBefore || plugin.posts != postsBefore)
            fail("a refused switch reached the plugin");
        if (Service::Parse(after, "GET settings") != Service::Parse(before, "GET settings"))
            fail("a refused switch changed the GET answer");
        return 0;
    }
    if (a.status != 200) fail("a body that decodes as " + contentType + " got " + std::to_string(a.status));
    if (Service::Parse(a, "PUT settings") != switchJSON(*want)) fail("the change answered another switch: " + a.body);
    boost::system::error_code ec;
    const json::value stored = json::parse(vqtest::ReadFile(plugin.file()), ec);
    if (ec || stored != switchJSON(*want)) fail("the plugin's file holds another switch: " + vqtest::ReadFile(plugin.file()));
    if (Service::Parse(after, "GET settings") != switchJSON(*want)) fail("GET settings shows another switch: " + after.body);
    return 0;
}
