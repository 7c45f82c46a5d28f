// The answer to one request as its handler writes it: the head may change until the status is
// set, small answers are held back and sent with their length in one write, larger ones go out
// chunked (HTTP/1.1) or up to the close (HTTP/1.0). Decides, when the head goes out, whether the
// connection carries another request. Belongs to the connection's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apiserver/http.h"
#include "core/clock.h"

namespace vq::apiserver::http {

class ConnResponseWriter final : public ResponseWriter {
public:
    // keepAlive: what the request asked for; stopping: whether the server is stopping (then the
    // connection closes after this answer).
    ConnResponseWriter(int fd, const Request& r, bool keepAlive, std::function<bool()> stopping,
                       std::shared_ptr<core::Clock> clock)
        : fd_(fd), r_(r), keepAlive_(keepAlive), stopping_(std::move(stopping)), clock_(std::move(clock)) {}
    Headers& Header() override { return header_; }
    void WriteHeader(int status) override;
    core::Result<size_t> Write(std::string_view data) override;
    bool HeaderWritten() const override { return wroteHeader_; }
    int Status() const override { return status_; }

    // Sends whatever is still held back; true while the connection can carry another request.
    bool Finish();
    bool Failed() const { return writeFailed_; }
    // Asked when the head goes out: true closes the connection after this answer.
    std::function<bool()> mustClose;

private:
    bool bodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }
    // The response head; decides whether the connection closes after this response.
    std::string headerText(std::optional<size_t> contentLength);
    bool sendHeader(std::optional<size_t> contentLength);
    bool sendBody(std::string_view data);

    int fd_;
    const Request& r_;
    bool keepAlive_;
    std::function<bool()> stopping_;
    std::shared_ptr<core::Clock> clock_;
    Headers header_;
    Headers sentHeader_;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool headerOnWire_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;
    bool writeFailed_ = false;
    std::string body_;
    size_t headBytes_ = 0;
};

// The bare answer to a request that never reaches a handler (a malformed head, a wrong
// version): a status line, a plain-text body and a close.
void WritePlainError(int fd, int status, std::string_view detail);

}  // namespace vq::apiserver::http
