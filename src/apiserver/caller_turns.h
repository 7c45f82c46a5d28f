// One search at a time for each caller: a caller's next search waits until its previous one has
// ended, or until its own context ends (its caller went away or its deadline passed). So one
// caller, however many connections it opens, holds at most one connection of the read pool for
// its searches, and every other caller finds the rest of the pool. Callers are told apart by
// name; nothing is kept for a name with no search running or waiting. Any thread may call.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace vq::apiserver {

// The wait for a turn ended with its context: "the caller's previous search is still running",
// with the context's error as its cause (core::ErrCanceled or core::ErrDeadlineExceeded).
extern const core::Error ErrPreviousSearchRunning;

class CallerTurns {
    struct Slot;

public:
    // A caller's turn, held until it is destroyed.
    class Turn {
    public:
        Turn(Turn&& o) noexcept : owner_(o.owner_), caller_(std::move(o.caller_)), slot_(std::move(o.slot_)) {
            o.owner_ = nullptr;
        }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        friend class CallerTurns;
        Turn(CallerTurns* owner, std::string caller, std::shared_ptr<Slot> slot)
            : owner_(owner), caller_(std::move(caller)), slot_(std::move(slot)) {}
        CallerTurns* owner_;
        std::string caller_;
        std::shared_ptr<Slot> slot_;
    };

    // The caller's turn, at once when it has no other one; otherwise once the other ends, or
    // ErrPreviousSearchRunning when ctx ends first.
    core::Result<Turn> Wait(const core::Context& ctx, const std::string& caller);
    // Callers with a turn held or awaited (tests).
    size_t Callers() const;

private:
    struct Slot {
        bool busy = false;
        size_t waiters = 0;
        std::condition_variable cv;
    };
    void release(const std::string& caller, const std::shared_ptr<Slot>& slot);

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace vq::apiserver
