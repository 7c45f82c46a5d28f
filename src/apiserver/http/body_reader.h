// The body of one request as its handler reads it: a core::Reader over the connection that
// sends the "100 Continue" go-ahead at the first read when the client waits for it, cancels the
// request's context when the connection fails under it, and tells its session when the body has
// ended. Belongs to the connection's thread, like the request it serves.
#pragma once

#include <functional>
#include <optional>

#include "apiserver/http/parser.h"
#include "apiserver/http/stream.h"
#include "core/context.h"
#include "core/io.h"

namespace vq::apiserver::http {

class BodyReader final : public core::Reader {
public:
    BodyReader(FdStream& s, ConnBuffer& b, RequestParser& p, bool expectContinue)
        : s_(s), b_(b), p_(p), expectContinue_(expectContinue), done_(p.Done()) {}
    // core::ErrEOF at the end of the body; core::ErrUnexpectedEOF when the peer went away.
    core::Result<size_t> Read(char* buf, size_t n) override;
    bool Done() const { return done_; }
    bool Failed() const { return err_.has_value(); }
    bool ContinuePending() const { return expectContinue_ && !sentContinue_; }
    // What is still to come, when the head said so.
    std::optional<uint64_t> Remaining() const { return p_.Remaining(); }

    // Called when the connection fails under the body.
    core::CancelFunc cancel;
    // Called once the body has been read to its end.
    std::function<void()> onEnd;

private:
    FdStream& s_;
    ConnBuffer& b_;
    RequestParser& p_;
    bool expectContinue_;
    bool sentContinue_ = false;
    bool done_;
    std::optional<core::Error> err_;
};

}  // namespace vq::apiserver::http
