#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vq::core {

namespace {
void forgetCallback(Context::State& s, uint64_t id);
}

struct Context::State {
    std::shared_ptr<State> valueParent;  // where value lookups continue
    std::shared_ptr<State> src;          // owner of done/err for value and detached layers
    std::string key;
    std::any value;
    bool hasValue = false;
    bool cancellable = false;  // Background and WithoutCancel contexts never end
    std::optional<SteadyClock::time_point> deadline;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> err;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextId = 1;
    uint64_t runningId = 0;  // callback that cancel() is running now, 0 when none
    std::thread::id runner;  // the thread running it

    // What this context is registered with, forgotten as soon as it ends or is freed, so that
    // a long-lived parent and the timer do not collect one entry per finished child.
    std::weak_ptr<State> parentSrc;
    uint64_t parentId = 0;
    uint64_t timerId = 0;

    ~State();
    void cancel(const Error& e);
};

namespace {

// One thread for all deadlines; it holds contexts weakly so that a dropped context is freed.
// Its lock is never held while a context is cancelled or freed.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: threads may outlive main
        return *t;
    }
    uint64_t add(SteadyClock::time_point when, std::weak_ptr<Context::State> s) {
        uint64_t id;
        bool first;
        {
            std::lock_guard lk(mu_);
            id = nextId_++;
            auto it = q_.emplace(Key{when, id}, std::move(s)).first;
            byId_.emplace(id, when);
            first = it == q_.begin();
        }
        if (first) cv_.notify_one();
        return id;
    }
    void remove(uint64_t id) {
        std::weak_ptr<Context::State> dropped;  // released after the lock
        std::lock_guard lk(mu_);
        auto it = byId_.find(id);
        if (it == byId_.end()) return;
        auto q = q_.find(Key{it->second, id});
        if (q != q_.end()) {
            dropped = std::move(q->second);
            q_.erase(q);
        }
        byId_.erase(it);
    }

private:
    using Key = std::pair<SteadyClock::time_point, uint64_t>;
    DeadlineTimer() { std::thread([this] { loop(); }).detach(); }
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (q_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto first = q_.begin();
            SteadyClock::time_point when = first->first.first;
            if (SteadyClock::now() < when) {
                cv_.wait_until(lk, when);
                continue;
            }
            std::weak_ptr<Context::State> weak = std::move(first->second);
            byId_.erase(first->first.second);
            q_.erase(first);
            lk.unlock();
            if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
            weak.reset();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<Key, std::weak_ptr<Context::State>> q_;
    std::map<uint64_t, SteadyClock::time_point> byId_;
    uint64_t nextId_ = 1;
};

void forgetCallback(Context::State& s, uint64_t id) {
    std::function<void()> fn;  // destroyed after the lock: it may own the last handle of a context
    std::lock_guard lk(s.mu);
    auto it = s.callbacks.find(id);
    if (it == s.callbacks.end()) return;
    fn = std::move(it->second);
    s.callbacks.erase(it);
}

const std::shared_ptr<Context::State>& background() {
    // Never destroyed: contexts may still be made and read while static destructors run.
    static auto* s = new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
    return *s;
}

const std::shared_ptr<Context::State>& srcOf(const std::shared_ptr<Context::State>& s) {
    return s->src ? s->src : s;
}

}  // namespace

Context::State::~State() {
    if (parentId)
        if (auto p = parentSrc.lock()) forgetCallback(*p, parentId);
    if (timerId) DeadlineTimer::instance().remove(timerId);
}

void Context::State::cancel(const Error& e) {
    {
        std::lock_guard lk(mu);
        if (done) return;
        // Forgotten before the end is visible, so whoever sees it also sees the entries gone.
        // Locks are only ever taken from a child towards its parent and then the timer.
        if (parentId)
            if (auto p = parentSrc.lock()) forgetCallback(*p, parentId);
        if (timerId) DeadlineTimer::instance().remove(timerId);
        parentSrc.reset();
        parentId = 0;
        timerId = 0;
        done = true;
        err = e;
    }
    cv.notify_all();
    // One callback at a time, taken out under the lock and run outside it, so that
    // RemoveOnDone can tell a callback that will never run from one that is running now.
    struct Finish {
        State* s;
        ~Finish() {
            {
                std::lock_guard lk(s->mu);
                s->runningId = 0;
            }
            s->cv.notify_all();
        }
    };
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu);
            if (callbacks.empty()) break;
            auto it = callbacks.begin();
            runningId = it->first;
            runner = std::this_thread::get_id();
            fn = std::move(it->second);
            callbacks.erase(it);
        }
        Finish finish{this};
        fn();
        fn = nullptr;  // what it captured is released before RemoveOnDone may return
    }
}

namespace {

// A cancellable child of parent, ending at its own deadline when one is given.
std::shared_ptr<Context::State> newCancelState(const std::shared_ptr<Context::State>& parent,
                                               std::optional<SteadyClock::time_point> own) {
    auto s = std::make_shared<Context::State>();
    s->valueParent = parent;
    s->cancellable = true;
    s->deadline = parent->deadline;
    // A parent that ends sooner makes a timer of our own pointless.
    if (own && s->deadline && *s->deadline <= *own) own.reset();
    if (own) s->deadline = own;

    std::shared_ptr<Context::State> psrc = srcOf(parent);
    if (psrc->cancellable) {
        std::weak_ptr<Context::State> weak = s;
        uint64_t id = Context(parent).OnDone([weak, p = psrc.get()] {
            auto c = weak.lock();
            if (!c) return;
            Error e = ErrCanceled;
            {
                std::lock_guard lk(p->mu);
                if (p->err) e = *p->err;
            }
            c->cancel(e);
        });
        if (id) {
            std::lock_guard lk(s->mu);
            if (!s->done) {
                s->parentSrc = psrc;
                s->parentId = std::exchange(id, 0);
            }
        }
        if (id) forgetCallback(*psrc, id);  // ended by the parent while we were registering
    }
    if (own) {
        if (SteadyClock::now() >= *own) {
            s->cancel(ErrDeadlineExceeded);
        } else {
            uint64_t tid = DeadlineTimer::instance().add(*own, s);
            {
                std::lock_guard lk(s->mu);
                if (!s->done) s->timerId = std::exchange(tid, 0);
            }
            if (tid) DeadlineTimer::instance().remove(tid);
        }
    }
    return s;
}

std::function<void()> cancelFuncOf(const std::shared_ptr<Context::State>& s) {
    return [weak = std::weak_ptr<Context::State>(s)] {
        if (auto c = weak.lock()) c->cancel(ErrCanceled);
    };
}

}  // namespace

Context Context::Background() { return Context(background()); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
    auto s = newCancelState(parent.state_, std::nullopt);
    return {Context(s), cancelFuncOf(s)};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                SteadyClock::time_point deadline) {
    auto s = newCancelState(parent.state_, deadline);
    return {Context(s), cancelFuncOf(s)};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Duration timeout) {
    return WithDeadline(parent, SteadyClock::now() + timeout);
}

// Value and WithoutCancel layers have no lifetime of their own: they point at the state that
// does (src), so that request contexts layered on the service context register nothing on it.
Context Context::WithValue(const Context& parent, std::string key, std::any value) {
    auto s = std::make_shared<State>();
    s->valueParent = parent.state_;
    s->key = std::move(key);
    s->value = std::move(value);
    s->hasValue = true;
    s->deadline = parent.state_->deadline;
    s->src = srcOf(parent.state_);
    s->cancellable = s->src->cancellable;
    return Context(s);
}

Context Context::WithoutCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    s->valueParent = parent.state_;
    s->src = background();
    return Context(s);
}

bool Context::Done() const {
    State& s = *srcOf(state_);
    std::lock_guard lk(s.mu);
    return s.done;
}

std::optional<Error> Context::Err() const {
    State& s = *srcOf(state_);
    std::lock_guard lk(s.mu);
    return s.err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const { return state_->deadline; }

const std::any* Context::Value(const std::string& key) const {
    for (const State* s = state_.get(); s; s = s->valueParent.get())
        if (s->hasValue && s->key == key) return &s->value;
    return nullptr;
}

void Context::Wait() const {
    State& s = *srcOf(state_);
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.done; });
}

bool Context::WaitFor(Duration timeout) const {
    State& s = *srcOf(state_);
    std::unique_lock lk(s.mu);
    // SteadyClock::now() + a huge timeout would overflow into the past and return at once.
    auto now = SteadyClock::now();
    auto until = timeout >= SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + timeout;
    return s.cv.wait_until(lk, until, [&] { return s.done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
    State& s = *srcOf(state_);
    {
        std::lock_guard lk(s.mu);
        if (!s.done) {
            if (!s.cancellable) return 0;  // never ends: nothing to remember
            uint64_t id = s.nextId++;
            s.callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

size_t Context::PendingCallbacks() const {
    State& s = *srcOf(state_);
    std::lock_guard lk(s.mu);
    return s.callbacks.size();
}

void Context::RemoveOnDone(uint64_t id) const {
    if (id == 0) return;
    State& s = *srcOf(state_);
    std::function<void()> fn;  // destroyed after the lock
    std::unique_lock lk(s.mu);
    auto it = s.callbacks.find(id);
    if (it != s.callbacks.end()) {
        fn = std::move(it->second);
        s.callbacks.erase(it);
        lk.unlock();
        return;
    }
    // Already taken by cancel(): wait until its run is over, unless we are inside it.
    auto self = std::this_thread::get_id();
    s.cv.wait(lk, [&] { return s.runningId != id || s.runner == self; });
}

}  // namespace vq::core
