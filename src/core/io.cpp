/*
 * Moves bytes between sources and sinks and turns each way of stopping early into an error. The
 * readers here report their end as ErrEOF; ReadFull and CopyN, which know how much is still owed,
 * turn that into ErrUnexpectedEOF when it comes midway. Both also give up after 100 empty reads in
 * a row.
 */
#include "core/io.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace vq::core {

namespace {
// A source that answers success with no bytes would make every loop here spin forever.
const Error ErrNoProgress = Error::Fixed("multiple Read calls return no data or error");
const Error ErrShortWrite = Error::Fixed("short write");

// Either form keeps the code reachable through Errno(); without a name the text is just "read: "
// and the system's message.
Error sysError(std::string_view op, const std::string& name, int code) {
    if (name.empty()) return Error::Wrap(Error::FromErrno(code), op);
    return Error::Sys(op, name, code);
}
}  // namespace

Status ReadFull(Reader& r, char* buf, size_t n) {
    size_t got = 0;
    int idle = 0;
    while (got < n) {
        auto res = r.Read(buf + got, n - got);
        if (!res) {
            // An error that matches both values is the source's own report of a cut, so it passes
            // through unchanged.
            if (res.error().Is(ErrEOF) && !res.error().Is(ErrUnexpectedEOF))
                return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
            return Fail(res.error());
        }
        if (*res == 0) {
            if (++idle >= 100) return Fail(ErrNoProgress);
            continue;
        }
        idle = 0;
        got += *res;
    }
    return Ok();
}

Status WriteAll(Writer& w, const char* data, size_t n) {
    WriteResult res = w.Write(data, n);
    if (res.err) return Fail(*res.err);
    if (res.n != n) return Fail(ErrShortWrite);
    return Ok();
}

WriteResult CopyN(Writer* dst, Reader& src, size_t n) {
    // Large pieces: a message body streamed from a socket to a file costs one read and one
    // write per piece.
    constexpr size_t kChunk = 64 * 1024;
    char buf[kChunk];
    size_t done = 0;
    int idle = 0;
    while (done < n) {
        // Never asks for more than is owed, so bytes after the first n stay in the source for its
        // next reader.
        auto got = src.Read(buf, std::min(kChunk, n - done));
        if (!got) {
            // Bytes are still owed inside this loop, so an end is early even when nothing has been
            // moved yet.
            if (got.error().Is(ErrEOF)) return {done, ErrUnexpectedEOF};
            return {done, got.error()};
        }
        if (*got == 0) {
            if (++idle >= 100) return {done, ErrNoProgress};
            continue;
        }
        idle = 0;
        if (dst) {
            WriteResult w = dst->Write(buf, *got);
            // Capped in case a sink claims more than it was given, so done cannot pass n.
            done += std::min(w.n, *got);
            if (w.err) return {done, w.err};
            if (w.n != *got) return {done, ErrShortWrite};
        } else {
            done += *got;
        }
    }
    return {done, std::nullopt};
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got > 0) return static_cast<size_t>(got);
        // A read of zero bytes also returns 0, so calling with n = 0 would look like the end of
        // input.
        if (got == 0) return Fail(ErrEOF);
        // A signal interrupted the call before any data arrived, so it is simply repeated.
        if (errno == EINTR) continue;
        return Fail(sysError("read", name_, errno));
    }
}

WriteResult FdWriter::Write(const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        // Each pass resumes after the bytes already taken, and a failure still reports that count.
        ssize_t w = ::write(fd_, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return {done, sysError("write", name_, errno)};
        }
        if (w == 0) return {done, ErrShortWrite};
        done += static_cast<size_t>(w);
    }
    return {done, std::nullopt};
}

Result<size_t> MemoryReader::Read(char* buf, size_t n) {
    if (pos_ >= data_.size()) return Fail(ErrEOF);
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

WriteResult StringWriter::Write(const char* data, size_t n) {
    out_.append(data, n);
    return {n, std::nullopt};
}

}  // namespace vq::core
