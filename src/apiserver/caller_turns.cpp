#include "apiserver/caller_turns.h"

namespace vq::apiserver {

const core::Error ErrPreviousSearchRunning = core::Error::Fixed("the caller's previous search is still running");

CallerTurns::Turn::~Turn() {
    if (owner_) owner_->release(caller_, slot_);
}

core::Result<CallerTurns::Turn> CallerTurns::Wait(const core::Context& ctx, const std::string& caller) {
    std::shared_ptr<Slot> s;
    {
        std::lock_guard lk(mu_);
        auto& slot = slots_[caller];
        if (!slot) slot = std::make_shared<Slot>();
        s = slot;
        if (!s->busy) {
            s->busy = true;
            return Turn(this, caller, s);
        }
        ++s->waiters;
    }
    for (;;) {
        {
            // Woken by the turn's end or by the context's; the callback is gone before the lock
            // below is taken again, and it keeps the slot it wakes.
            core::ScopedOnDone wake(ctx, [this, s] {
                std::lock_guard g(mu_);
                s->cv.notify_all();
            });
            std::unique_lock lk(mu_);
            s->cv.wait(lk, [&] { return !s->busy || ctx.Done(); });
        }
        std::lock_guard lk(mu_);
        if (auto ended = ctx.Err()) {
            --s->waiters;
            if (!s->busy && s->waiters == 0) slots_.erase(caller);
            return core::Fail(core::Error::WithCause(ErrPreviousSearchRunning, *ended));
        }
        if (!s->busy) {
            --s->waiters;
            s->busy = true;
            return Turn(this, caller, s);
        }
        // Another waiter of the same caller took it first.
    }
}

void CallerTurns::release(const std::string& caller, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lk(mu_);
    slot->busy = false;
    if (slot->waiters == 0) {
        slots_.erase(caller);
        return;
    }
    slot->cv.notify_all();
}

size_t CallerTurns::Callers() const {
    std::lock_guard lk(mu_);
    return slots_.size();
}

}  // namespace vq::apiserver
