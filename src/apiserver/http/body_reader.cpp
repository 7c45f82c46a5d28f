/*
 * Pulls body bytes through the request parser for a handler and remembers the end or the first
 * error, so that later reads repeat it without touching the connection.
 */
#include "apiserver/http/body_reader.h"

namespace vq::apiserver::http {

using core::Fail;

core::Result<size_t> BodyReader::Read(char* buf, size_t n) {
    if (err_) return Fail(*err_);
    if (done_) return Fail(core::ErrEOF);
    if (n == 0) return size_t{0};
    if (expectContinue_ && !sentContinue_) {
        // Set before the write, so the go-ahead is tried at most once.
        sentContinue_ = true;
        if (!WriteAll(s_.fd(), {"HTTP/1.1 100 Continue\r\n\r\n"})) {
            err_ = core::ErrUnexpectedEOF;
            if (cancel) cancel();
            return Fail(*err_);
        }
    }
    for (;;) {
        if (p_.Done()) {
            done_ = true;
            if (onEnd) onEnd();
            return Fail(core::ErrEOF);
        }
        auto piece = p_.ReadBody(s_, b_, buf, n);
        if (piece.err) {
            err_ = std::move(piece.err);
            // The client cannot get an answer any more: whatever works for it may stop.
            if (cancel) cancel();
            // Bytes that came with the error are handed over first; the next Read reports the
            // error from err_.
            if (piece.n > 0) return piece.n;
            return Fail(*err_);
        }
        if (piece.n > 0) {
            // The end is reported with the last piece, since the handler may never read again;
            // done_ keeps onEnd from running twice.
            if (p_.Done()) {
                done_ = true;
                if (onEnd) onEnd();
            }
            return piece.n;
        }
    }
}

}  // namespace vq::apiserver::http
