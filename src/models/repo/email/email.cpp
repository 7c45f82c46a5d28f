/*
 * Converts the mail records to and from boost JSON and decides when an attachment or script header
 * counts as empty. Writing is nested: a search response calls the writer of each e-mail, which
 * calls those of its attachments and script header. The readers stop at the first member that
 * fails, so the record may then be partly filled.
 */
#include "models/repo/email/email.h"

#include <boost/json.hpp>

#include "helpers/json.h"

namespace vq::models::repo::email {

namespace json = boost::json;

namespace {

// White space as the filter's own trimming knows it: ASCII blanks, NEL, NO-BREAK SPACE and the
// other Unicode white-space characters. Bytes that are not valid UTF-8 are not blank.
bool isBlank(std::string_view s) {
    // Plain char may be signed; without the cast a byte such as 0xC2 would be negative and match
    // none of the constants below.
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = at(i);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        if (c == 0xC2 && i + 1 < s.size() && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) {
            i += 2;
            continue;
        }
        // The three-byte blanks all start with one of these lead bytes. For example, E2 80 89
        // gives 0x2000 | 0 | 0x09 = U+2009, a blank.
        if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
            uint32_t r = ((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
            // The masks above drop the top two bits, so the invalid bytes E2 00 09 would also give
            // U+2009; this test rejects them.
            bool cont = (at(i + 1) & 0xC0) == 0x80 && (at(i + 2) & 0xC0) == 0x80;
            bool space = r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                         r == 0x202F || r == 0x205F || r == 0x3000;
            if (cont && space) {
                i += 3;
                continue;
            }
        }
        return false;
    }
    // Reached for an empty string too, which therefore counts as blank.
    return true;
}

json::array stringArray(const std::vector<std::string>& items) {
    json::array a;
    a.reserve(items.size());
    for (const auto& s : items) a.emplace_back(json::string(s));
    return a;
}

}  // namespace

bool Attachment::Empty() const { return isBlank(ContentType) && isBlank(FileName) && Size == 0; }

bool ScriptHeader::Empty() const { return isBlank(Raw) && isBlank(Domain) && isBlank(Path); }

// Omission goes by empty text, not by isBlank: a file name of one space is still written, though
// Empty() treats it as blank.
json::value ToJson(const Attachment& a) {
    json::object o;
    if (!a.ContentType.empty()) o["content_type"] = a.ContentType;
    if (!a.FileName.empty()) o["file_name"] = a.FileName;
    if (a.Size != 0) o["size"] = a.Size;
    return o;
}

// All three members are written even when empty, unlike those of an attachment.
json::value ToJson(const ScriptHeader& sh) {
    json::object o;
    o["raw"] = sh.Raw;
    o["domain"] = sh.Domain;
    o["path"] = sh.Path;
    return o;
}

json::value ToJson(const Email& e) {
    json::object o;
    if (!e.ID.empty()) o["email_id"] = e.ID;
    if (e.SizeBytes != 0) o["size_bytes"] = e.SizeBytes;
    if (!e.AccountName.empty()) o["account_name"] = e.AccountName;
    if (!e.Sender.empty()) o["sender"] = e.Sender;
    if (!e.Recipients.empty()) o["recipients"] = stringArray(e.Recipients);
    if (e.ReceivedDate != 0) o["received_date"] = e.ReceivedDate;
    if (!e.Subject.empty()) o["subject"] = e.Subject;
    // Always written, like script_header below. Both branches are made json::value because the
    // conditional operator needs a common type.
    o["reasons"] = e.Reasons ? json::value(stringArray(*e.Reasons)) : json::value(nullptr);
    if (!e.Header.empty()) {
        json::object h;
        for (const auto& [name, values] : e.Header) h[name] = stringArray(values);
        o["header"] = std::move(h);
    }
    // Body and Raw are arbitrary bytes, which a JSON string cannot carry as they are, hence
    // Base64.
    if (!e.Body.empty()) o["body"] = helpers::Base64Std(e.Body);
    if (!e.Attachments.empty()) {
        json::array a;
        for (const auto& at : e.Attachments) a.push_back(ToJson(at));
        o["attachments"] = std::move(a);
    }
    if (!e.Raw.empty()) o["raw"] = helpers::Base64Std(e.Raw);
    o["script_header"] = ToJson(e.ScriptHeader);
    return o;
}

json::value ToJson(const SearchResp& r) {
    json::array items;
    items.reserve(r.Items.size());
    for (const auto& e : r.Items) items.push_back(ToJson(e));
    json::object o;
    o["items"] = std::move(items);
    o["max_count"] = r.MaxCount;
    return o;
}

core::Status ReadValue(const json::value& v, std::string_view, Attachment& out) {
    auto obj = VQ_TRY(helpers::AsObject(v, "email.Attachment"));
    VQ_TRY(helpers::ReadMember(*obj, "content_type", out.ContentType));
    VQ_TRY(helpers::ReadMember(*obj, "file_name", out.FileName));
    VQ_TRY(helpers::ReadMember(*obj, "size", out.Size));
    return core::Ok();
}

core::Status ReadValue(const json::value& v, std::string_view, ScriptHeader& out) {
    auto obj = VQ_TRY(helpers::AsObject(v, "email.ScriptHeader"));
    VQ_TRY(helpers::ReadMember(*obj, "raw", out.Raw));
    VQ_TRY(helpers::ReadMember(*obj, "domain", out.Domain));
    VQ_TRY(helpers::ReadMember(*obj, "path", out.Path));
    return core::Ok();
}

}  // namespace vq::models::repo::email
