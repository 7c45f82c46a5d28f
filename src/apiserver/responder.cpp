#include "apiserver/responder.h"

#include "helpers/json.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"

namespace vq::apiserver {

namespace log = instr::log;

core::Result<std::string> EncodeJSON(const boost::json::value& v, int indent) {
    // Answers are built as records, member by member in their field order; objects that stand
    // for maps are built in key order by their producers.
    return helpers::Encode(v, indent, helpers::KeyOrder::AsStored);
}

core::Result<std::string> jsonResponder::Encode(const boost::json::value& v) const { return EncodeJSON(v, 4); }

void jsonResponder::Write(const boost::json::value& v) {
    auto bytes = Encode(v);
    if (!bytes) {
        instr::sentry::Hub::Current()->Clone()->CaptureException(bytes.error());
        log::Instance().Error("error encoding response", {log::Err(bytes.error())});
        // The plain error reply: its headers only count while the status is not out yet.
        w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w_.Header().Set("X-Content-Type-Options", "nosniff");
        w_.WriteHeader(500);
        (void)w_.Write("\n");
        return;
    }
    if (auto n = w_.Write(*bytes); !n) log::Instance().Error("error writing response", {log::Err(n.error())});
}

}  // namespace vq::apiserver
