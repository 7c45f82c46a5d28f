// Error values of the whole service: a message, an optional wrapped cause (or several joined
// causes) and, for fixed error values, an identity that Is() finds through any wrapping.
// Error is an immutable value: copies share their nodes and may be used from any thread.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace vq::core {

class Error {
public:
    // A plain error with its own text; matches nothing but itself.
    static Error New(std::string message);
    // A fixed error value: callers compare against it with Is(). Define once, next to its raiser.
    static Error Fixed(std::string message);
    // A fixed value that also matches any platform error carrying one of these errno codes,
    // the way "file does not exist" matches ENOENT from any system call.
    static Error FixedErrno(std::string message, std::vector<int> codes);
    // "context: cause" — the cause stays reachable for Is().
    static Error Wrap(const Error& cause, std::string_view context);
    // Wraps with an explicit full text (Go's fmt.Errorf with %w in the middle of a format).
    static Error WrapText(const Error& cause, std::string text);
    // A fixed value raised because of a cause: "fixed: cause". Is() finds both the fixed value
    // and everything the cause matches; the cause stays the one to follow (Causes()).
    static Error WithCause(const Error& fixed, const Error& cause);
    // The same with an explicit full text, for messages that read otherwise.
    static Error WithCauseText(const Error& fixed, const Error& cause, std::string text);
    // Joined causes: text is each cause's text on its own line.
    static Error Join(std::vector<Error> causes);
    // A platform error of an operation on a path: "op path: strerror(code)".
    static Error Sys(std::string_view op, std::string_view path, int code);
    // A platform error without operation: "strerror(code)".
    static Error FromErrno(int code);

    const std::string& Message() const;
    // Identity test through the whole chain of causes.
    bool Is(const Error& target) const;
    // Direct causes: one for a wrapped error, several for a joined one.
    const std::vector<Error>& Causes() const;
    bool IsJoined() const;
    // The errno code carried by this node or the first one in the chain, 0 when none.
    int Errno() const;

    friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    bool matchesNode(const Node* target) const;
    std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline Error Wrap(const Error& cause, std::string_view context) { return Error::Wrap(cause, context); }
// "context<separator>cause", for the few messages that join their cause otherwise than ": ".
inline Error Wrap(const Error& cause, std::string_view context, std::string_view separator) {
    return Error::WrapText(cause, std::string(context) + std::string(separator) + cause.Message());
}
// Wrap with a formatted context: "formatted context: cause", the cause reachable for Is().
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> context, Args&&... args) {
    return Error::Wrap(cause, fmt::format(context, std::forward<Args>(args)...));
}

// Fixed values of the platform that the service tests for.
extern const Error ErrNotExist;        // "file does not exist"
extern const Error ErrExist;           // "file already exists"
extern const Error ErrPermission;      // "permission denied"
extern const Error ErrCanceled;        // "context canceled"
extern const Error ErrDeadlineExceeded;// "context deadline exceeded"
extern const Error ErrEOF;             // "EOF"
extern const Error ErrUnexpectedEOF;   // "unexpected EOF"

}  // namespace vq::core
