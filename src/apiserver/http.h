// The HTTP request and response as the API's routing, steps and handlers see them. No
// Boost.Beast here: the connection code that parses and writes the wire format lives in the
// server's own .cpp files. A Request and its ResponseWriter belong to one connection thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/paths.h"
#include "helpers/strings.h"
#include "core/context.h"
#include "core/io.h"
#include "core/result.h"

namespace vq::apiserver {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    // The first value of the field, empty when absent.
    std::string Get(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of the field with one.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    // Removes every value of the field.
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
    void Clear() { fields_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

using helpers::EqualFold;

// Query values by name, each list in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// "a=1&b=2&a=3": "+" is a blank, %XX decoded; a pair with a bad escape or a ";" is skipped.
QueryValues ParseQuery(std::string_view rawQuery);
// The first value of a parameter, empty when it is absent (Go's Values.Get).
std::string FirstValue(const QueryValues& q, const std::string& name);

// The request body is a core::Reader, pulled by the handler a piece at a time and never held
// whole: core::ErrEOF at its end; a connection that fails or ends before the body does gives
// another error (core::ErrUnexpectedEOF when the peer went away).

// A body held in memory, for requests made inside the process (tests, internal calls).
class StringBodyReader final : public core::Reader {
public:
    explicit StringBodyReader(std::string data) : data_(std::move(data)), reader_(data_) {}
    StringBodyReader(const StringBodyReader&) = delete;
    StringBodyReader& operator=(const StringBodyReader&) = delete;
    core::Result<size_t> Read(char* buf, size_t n) override { return reader_.Read(buf, n); }
    size_t Size() const { return data_.size(); }

private:
    std::string data_;
    core::MemoryReader reader_;
};

// Reads the rest of a body into a string; for small bodies only (the caller bounds it).
core::Result<std::string> ReadAll(core::Reader& body, size_t limit);

struct Request {
    std::string method;
    std::string requestURI;  // the request target exactly as the request line carried it
    std::string path;        // decoded path
    std::string rawQuery;    // the query without "?"
    std::string routePath;   // the path routes are matched on (still escaped where decoding is ambiguous)
    int versionMajor = 1;
    int versionMinor = 1;
    Headers header;
    std::string host;
    // The unix connection's registry key, or the TCP peer's "host:port".
    std::string remoteAddr;
    int64_t contentLength = 0;  // -1 when unknown (chunked)
    // Never null for a request off the wire, even when it carries no body.
    core::Reader* body = nullptr;
    // Ends when the client goes away or the request has been answered.
    core::Context ctx = core::Context::Background();
    // Path parameters of the matched route, by name.
    std::vector<std::pair<std::string, std::string>> params;

    std::string URLParam(std::string_view name) const;
    // Whether the request carries a body at all: a length above 0, or chunked (which is read to
    // find out what it holds). The routes that need one answer "missing body" otherwise.
    bool HasBody() const { return body && contentLength != 0; }
    QueryValues Query() const { return ParseQuery(rawQuery); }
};

// Writes one response. Headers may change until WriteHeader (or the first Write); a second
// WriteHeader is ignored.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& Header() = 0;
    virtual void WriteHeader(int status) = 0;
    // Writes body bytes, sending the header with 200 first when it has not been sent.
    virtual core::Result<size_t> Write(std::string_view data) = 0;
    virtual bool HeaderWritten() const = 0;
    virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status ("" for codes without one).
std::string_view StatusText(int status);

// A handler that ends its request this way has the connection closed without an answer and
// without a crash report (the HTTP layer's abort signal).
struct AbortHandler {};

// Request helpers used by the server and by tests.
// Splits the target into path and query and fills path, rawQuery and routePath; an invalid
// escape in the path is an error.
core::Status ParseRequestTarget(Request& r);
// Route paths: the parts joined by "/" and cleaned.
inline std::string JoinPath(std::string_view a, std::string_view b) { return helpers::JoinPath({a, b}); }

// The HTTP date form of a time ("Thu, 01 Jan 1970 00:00:00 GMT").
std::string HTTPDate(int64_t unixSeconds);

}  // namespace vq::apiserver
