// Context: cancellation, deadline and request-scoped values passed down a call chain.
// A Context is a cheap handle; every operation may be called from any thread. Cancelling a
// context ends its children too; a child made by WithoutCancel keeps the values only.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace vq::core {

using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
public:
    struct State;

    // The empty root: never ends, holds no values.
    static Context Background();

    // Ended by Cancel(), by the parent's end, or (for deadlines) when the time has come.
    static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
    static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                  SteadyClock::time_point deadline);
    static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                                 Duration timeout);
    static Context WithValue(const Context& parent, std::string key, std::any value);
    // Keeps the parent's values but never ends with it (Go's context.WithoutCancel).
    static Context WithoutCancel(const Context& parent);

    bool Done() const;
    // ErrCanceled or ErrDeadlineExceeded once ended; nothing while live.
    std::optional<Error> Err() const;
    std::optional<SteadyClock::time_point> Deadline() const;
    // Nearest value stored under key, or nullptr.
    const std::any* Value(const std::string& key) const;
    template <typename T>
    const T* ValueAs(const std::string& key) const {
        const std::any* v = Value(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

    // Blocks until the context has ended.
    void Wait() const;
    // Blocks until the context has ended or the timeout passed; true when it has ended.
    bool WaitFor(Duration timeout) const;

    // Runs fn once when the context ends, on the thread that ends it (at once, on the calling
    // thread, when it has already ended); never for a context that cannot end. Returns an id
    // for RemoveOnDone, or 0 when fn will not be remembered (it already ran, or never will).
    uint64_t OnDone(std::function<void()> fn) const;
    // Forgets the callback. When its run has already begun on another thread, waits until it
    // is over, so that what fn uses may be freed afterwards; fn must therefore not wait for a
    // lock that the caller of RemoveOnDone holds. Called from inside fn, it does not wait.
    void RemoveOnDone(uint64_t id) const;
    // Callbacks and live children waiting for this context to end (diagnostics and tests).
    size_t PendingCallbacks() const;

    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

// A callback on the context's end for as long as the object lives (OnDone, then RemoveOnDone at
// its end). Declare it before any lock that fn takes, so that it ends after the lock is released.
class ScopedOnDone {
public:
    ScopedOnDone(Context ctx, std::function<void()> fn) : ctx_(std::move(ctx)), id_(ctx_.OnDone(std::move(fn))) {}
    ~ScopedOnDone() {
        if (id_) ctx_.RemoveOnDone(id_);
    }
    ScopedOnDone(const ScopedOnDone&) = delete;
    ScopedOnDone& operator=(const ScopedOnDone&) = delete;

private:
    Context ctx_;
    uint64_t id_;
};

using CancelFunc = std::function<void()>;

}  // namespace vq::core
