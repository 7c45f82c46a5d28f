// Byte sources and sinks of the whole service (the stream format, request bodies, stored files):
// a Reader and a Writer interface, copy helpers and adapters over a file descriptor and over
// memory. An adapter is used by one task at a time; distinct adapters are independent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace vq::core {

// A source of bytes. Read(buf, n) with n > 0 returns between 1 and n bytes. At the clean end of
// the input it fails with ErrEOF; a source that knows its input was cut short (a client
// that went away in the middle of a body) fails with ErrUnexpectedEOF or an error that
// wraps it, so callers can tell the two apart.
class Reader {
public:
    virtual ~Reader() = default;
    virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// What one Write achieved: the bytes that went out and, when fewer than asked, why.
struct WriteResult {
    size_t n = 0;
    std::optional<Error> err;
};

// A sink of bytes. Write(data, n) writes all n bytes or reports the failure that stopped it,
// together with the count that did go out; a count below n always comes with an error.
class Writer {
public:
    virtual ~Writer() = default;
    virtual WriteResult Write(const char* data, size_t n) = 0;
};

// Fills buf with exactly n bytes. Fails with ErrEOF when the input ended before its first
// byte, with ErrUnexpectedEOF when it ended after some, and with the source's own error
// otherwise.
Status ReadFull(Reader& r, char* buf, size_t n);

// Writes all n bytes; a short write without an error of its own is reported as "short write".
Status WriteAll(Writer& w, const char* data, size_t n);

// Moves exactly n bytes from src to dst in fixed-size chunks, so that no more than one chunk is
// ever held; a null dst throws the bytes away. The result counts the bytes that reached dst (or
// were thrown away). An input that ends before n bytes fails with ErrUnexpectedEOF.
WriteResult CopyN(Writer* dst, Reader& src, size_t n);

// Reads a file descriptor that it does not own. `name` (a path) goes into error texts.
class FdReader : public Reader {
public:
    explicit FdReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
    Result<size_t> Read(char* buf, size_t n) override;

private:
    int fd_;
    std::string name_;
};

// Writes to a file descriptor that it does not own, retrying partial writes.
class FdWriter : public Writer {
public:
    explicit FdWriter(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
    WriteResult Write(const char* data, size_t n) override;

private:
    int fd_;
    std::string name_;
};

// Reads bytes held elsewhere; the memory must outlive the reader.
class MemoryReader : public Reader {
public:
    explicit MemoryReader(std::string_view data) : data_(data) {}
    Result<size_t> Read(char* buf, size_t n) override;
    size_t Remaining() const { return data_.size() - pos_; }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

// Appends to a caller's buffer, after whatever it already holds.
class StringWriter : public Writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    WriteResult Write(const char* data, size_t n) override;

private:
    std::string& out_;
};

}  // namespace vq::core
