/*
 * Moves exact byte counts between readers and writers, with file descriptors and memory as the
 * ends. ReadFull and CopyN loop over a source that may answer in pieces, whereas WriteAll makes a
 * single Write call and takes a smaller count as failure. A Writer must therefore finish the job
 * itself, as FdWriter does by looping.
 */
#include "brask/protocol/io.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace vq::brask::protocol {

namespace {
// A source that answers success with no bytes would make every loop here spin forever.
const core::Error ErrNoProgress = core::Error::Fixed("multiple Read calls return no data or error");
const core::Error ErrShortWrite = core::Error::Fixed("short write");

core::Error sysError(std::string_view op, const std::string& name, int code) {
    if (name.empty()) return core::Error::Wrap(core::Error::FromErrno(code), op);
    return core::Error::Sys(op, name, code);
}
}  // namespace

core::Status ReadFull(Reader& r, char* buf, size_t n) {
    size_t got = 0;
    int idle = 0;
    while (got < n) {
        auto res = r.Read(buf + got, n - got);
        if (!res) {
            // An end before the first byte is a plain ErrEOF, after it ErrUnexpectedEOF. An error
            // that matches both is passed on unchanged, so a source's own report of a cut input is
            // kept.
            if (res.error().Is(core::ErrEOF) && !res.error().Is(core::ErrUnexpectedEOF))
                return core::Fail(got == 0 ? core::ErrEOF : core::ErrUnexpectedEOF);
            return core::Fail(res.error());
        }
        if (*res == 0) {
            if (++idle >= 100) return core::Fail(ErrNoProgress);
            continue;
        }
        idle = 0;
        got += *res;
    }
    return core::Ok();
}

core::Status WriteAll(Writer& w, const char* data, size_t n) {
    WriteResult res = w.Write(data, n);
    if (res.err) return core::Fail(*res.err);
    if (res.n != n) return core::Fail(ErrShortWrite);
    return core::Ok();
}

// A null dst discards the bytes but still counts them. Unlike in ReadFull, an end at zero bytes is
// ErrUnexpectedEOF too. For n = 40000 the first read asks for 32768 bytes and, if that is filled,
// the next for 7232, so src is not asked for anything past n.
WriteResult CopyN(Writer* dst, Reader& src, size_t n) {
    constexpr size_t kChunk = 32 * 1024;
    char buf[kChunk];
    size_t done = 0;
    int idle = 0;
    while (done < n) {
        auto got = src.Read(buf, std::min(kChunk, n - done));
        if (!got) {
            if (got.error().Is(core::ErrEOF)) return {done, core::ErrUnexpectedEOF};
            return {done, got.error()};
        }
        if (*got == 0) {
            if (++idle >= 100) return {done, ErrNoProgress};
            continue;
        }
        idle = 0;
        if (dst) {
            WriteResult w = dst->Write(buf, *got);
            // Capped so that a writer claiming more than it was given can't push done past n.
            done += std::min(w.n, *got);
            if (w.err) return {done, w.err};
            if (w.n != *got) return {done, ErrShortWrite};
        } else {
            done += *got;
        }
    }
    return {done, std::nullopt};
}

core::Result<size_t> FdReader::Read(char* buf, size_t n) {
    for (;;) {
        // n must be above zero: a read of zero bytes returns 0, which would be taken for the end
        // of the input.
        ssize_t got = ::read(fd_, buf, n);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) return core::Fail(core::ErrEOF);
        if (errno == EINTR) continue;
        return core::Fail(sysError("read", name_, errno));
    }
}

WriteResult FdWriter::Write(const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd_, data + done, n - done);
        if (w < 0) {
            // The interrupted call wrote nothing, so the same range is tried again.
            if (errno == EINTR) continue;
            return {done, sysError("write", name_, errno)};
        }
        if (w == 0) return {done, ErrShortWrite};
        done += static_cast<size_t>(w);
    }
    return {done, std::nullopt};
}

core::Result<size_t> MemoryReader::Read(char* buf, size_t n) {
    if (pos_ >= data_.size()) return core::Fail(core::ErrEOF);
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

WriteResult StringWriter::Write(const char* data, size_t n) {
    out_.append(data, n);
    return {n, std::nullopt};
}

}  // namespace vq::brask::protocol
