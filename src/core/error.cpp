/*
 * Builds error values as nodes behind shared pointers and searches them. The factories fill a
 * fresh Node and then hand it over as a pointer to const, so nothing changes it after that. Causes
 * form a tree, and Is() and Errno() walk it depth first, a node before its causes. An Error with a
 * null node, as a move leaves it, still has a message and matches only another null one.
 */
#include "core/error.h"

#include <cstring>

namespace vq::core {

struct Error::Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const Node> identity;  // the fixed value a WithCause error also is
    bool joined = false;
    int sysErrno = 0;               // set on platform errors
    std::vector<int> matchesErrno;  // set on fixed values that stand for platform codes
};

namespace {
// Lets Causes() return a reference even when there is no node to hold the vector.
const std::vector<Error>& noCauses() {
    static const std::vector<Error> empty;
    return empty;
}
std::string errnoText(int code) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* s = strerror_r(code, buf, sizeof buf);
    // The conversion to std::string copies the text before buf goes out of scope.
    return s;
}
}  // namespace

Error Error::New(std::string message) {
    auto n = std::make_shared<Node>();
    n->text = std::move(message);
    return Error(std::move(n));
}

// Identity is the address of the node, so two fixed values with the same text do not match each
// other.
Error Error::Fixed(std::string message) { return New(std::move(message)); }

Error Error::FixedErrno(std::string message, std::vector<int> codes) {
    auto n = std::make_shared<Node>();
    n->text = std::move(message);
    n->matchesErrno = std::move(codes);
    return Error(std::move(n));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
    std::string text(context);
    text += ": ";
    text += cause.Message();
    return WrapText(cause, std::move(text));
}

Error Error::WrapText(const Error& cause, std::string text) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->causes.push_back(cause);
    return Error(std::move(n));
}

Error Error::WithCause(const Error& fixed, const Error& cause) {
    return WithCauseText(fixed, cause, fixed.Message() + ": " + cause.Message());
}

Error Error::WithCauseText(const Error& fixed, const Error& cause, std::string text) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->causes.push_back(cause);
    // Kept apart from causes, so that Causes() yields only the real cause while Is() still finds
    // the fixed value.
    n->identity = fixed.node_;
    return Error(std::move(n));
}

Error Error::Join(std::vector<Error> causes) {
    auto n = std::make_shared<Node>();
    for (size_t i = 0; i < causes.size(); ++i) {
        if (i) n->text += '\n';
        n->text += causes[i].Message();
    }
    // Moved only after the loop above has read the messages.
    n->causes = std::move(causes);
    n->joined = true;
    return Error(std::move(n));
}

Error Error::Sys(std::string_view op, std::string_view path, int code) {
    auto n = std::make_shared<Node>();
    n->text = std::string(op) + " " + std::string(path) + ": " + errnoText(code);
    n->sysErrno = code;
    return Error(std::move(n));
}

Error Error::FromErrno(int code) {
    auto n = std::make_shared<Node>();
    n->text = errnoText(code);
    n->sysErrno = code;
    return Error(std::move(n));
}

const std::string& Error::Message() const {
    static const std::string none = "<nil>";
    return node_ ? node_->text : none;
}

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : noCauses(); }

bool Error::IsJoined() const { return node_ && node_->joined; }

// Identity is not consulted: ErrNotExist raised over a plain cause still gives 0.
int Error::Errno() const {
    if (!node_) return 0;
    if (node_->sysErrno) return node_->sysErrno;
    for (const auto& c : node_->causes)
        if (int e = c.Errno()) return e;
    return 0;
}

// The target must not be null; Is() sees to that.
bool Error::matchesNode(const Node* target) const {
    if (!node_) return false;
    if (node_.get() == target) return true;
    // Wraps the shared node again to run the same search on the fixed value, including its own
    // causes.
    if (node_->identity && Error(node_->identity).matchesNode(target)) return true;
    // Works one way: an error with ENOTEMPTY matches ErrExist, but ErrExist, having no code of its
    // own, does not match that error.
    if (node_->sysErrno && !target->matchesErrno.empty()) {
        for (int code : target->matchesErrno)
            if (code == node_->sysErrno) return true;
    }
    for (const auto& c : node_->causes)
        if (c.matchesNode(target)) return true;
    return false;
}

bool Error::Is(const Error& target) const {
    if (!target.node_) return !node_;
    return matchesNode(target.node_.get());
}

const Error ErrNotExist = Error::FixedErrno("file does not exist", {ENOENT});
const Error ErrExist = Error::FixedErrno("file already exists", {EEXIST, ENOTEMPTY});
const Error ErrPermission = Error::FixedErrno("permission denied", {EACCES, EPERM});
const Error ErrCanceled = Error::Fixed("context canceled");
const Error ErrDeadlineExceeded = Error::Fixed("context deadline exceeded");
const Error ErrEOF = Error::Fixed("EOF");
const Error ErrUnexpectedEOF = Error::Fixed("unexpected EOF");

}  // namespace vq::core
