#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vq::core {

struct Context::State {
    std::shared_ptr<State> valueParent;  // where value lookups continue
    std::shared_ptr<State> src;          // owner of done/err for value and detached layers
    std::string key;
    std::any value;
    bool hasValue = false;
    bool cancellable = false;  // Background and WithoutCancel contexts never end
    std::optional<Clock::time_point> deadline;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> err;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextId = 1;

    void cancel(const Error& e) {
        std::map<uint64_t, std::function<void()>> cbs;
        {
            std::lock_guard lk(mu);
            if (done) return;
            done = true;
            err = e;
            cbs.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [id, fn] : cbs) fn();
    }
};

namespace {

// One thread for all deadlines; it holds contexts weakly so that a dropped context is freed.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: threads may outlive main
        return *t;
    }
    void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
        {
            std::lock_guard lk(mu_);
            q_.push(Item{when, std::move(s)});
        }
        cv_.notify_one();
    }

private:
    struct Item {
        Clock::time_point when;
        std::weak_ptr<Context::State> s;
        bool operator>(const Item& o) const { return when > o.when; }
    };
    DeadlineTimer() { std::thread([this] { loop(); }).detach(); }
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (q_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto when = q_.top().when;
            if (Clock::now() < when) {
                cv_.wait_until(lk, when);
                continue;
            }
            auto item = q_.top();
            q_.pop();
            lk.unlock();
            if (auto s = item.s.lock()) s->cancel(ErrDeadlineExceeded);
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
};

std::shared_ptr<Context::State> background() {
    static auto s = std::make_shared<Context::State>();
    return s;
}

}  // namespace

Context Context::Background() { return Context(background()); }

// Value and WithoutCancel layers have no lifetime of their own: they point at the state that
// does (src), so that request contexts layered on the service context register nothing on it.
static Context::State* srcOf(const std::shared_ptr<Context::State>& s) { return s->src ? s->src.get() : s.get(); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    s->valueParent = parent.state_;
    s->cancellable = true;
    s->deadline = parent.state_->deadline;
    std::weak_ptr<State> weak = s;
    uint64_t id = 0;
    std::shared_ptr<State> parentSrc = parent.state_->src ? parent.state_->src : parent.state_;
    if (parentSrc->cancellable) {
        id = parent.OnDone([weak, p = parentSrc.get()] {
            if (auto c = weak.lock()) {
                Error e = ErrCanceled;
                {
                    std::lock_guard lk(p->mu);
                    if (p->err) e = *p->err;
                }
                c->cancel(e);
            }
        });
    }
    // Cancelling the child also forgets its callback in the parent, or a long-lived parent
    // would collect one closure per request.
    std::weak_ptr<State> weakParent = parentSrc;
    return {Context(s), [weak, weakParent, id] {
                if (auto c = weak.lock()) c->cancel(ErrCanceled);
                if (id)
                    if (auto p = weakParent.lock()) {
                        std::lock_guard lk(p->mu);
                        p->callbacks.erase(id);
                    }
            }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
    auto [ctx, cancel] = WithCancel(parent);
    auto& s = ctx.state_;
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
    if (Clock::now() >= deadline)
        s->cancel(ErrDeadlineExceeded);
    else
        DeadlineTimer::instance().add(deadline, s);
    return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
    auto s = std::make_shared<State>();
    s->valueParent = parent.state_;
    s->key = std::move(key);
    s->value = std::move(value);
    s->hasValue = true;
    s->deadline = parent.state_->deadline;
    s->src = parent.state_->src ? parent.state_->src : parent.state_;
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
    State* s = srcOf(state_);
    std::lock_guard lk(s->mu);
    return s->done;
}

std::optional<Error> Context::Err() const {
    State* s = srcOf(state_);
    std::lock_guard lk(s->mu);
    return s->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

const std::any* Context::Value(const std::string& key) const {
    for (const State* s = state_.get(); s; s = s->valueParent.get())
        if (s->hasValue && s->key == key) return &s->value;
    return nullptr;
}

void Context::Wait() const {
    State* s = srcOf(state_);
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->done; });
}

bool Context::WaitFor(Duration timeout) const {
    State* s = srcOf(state_);
    std::unique_lock lk(s->mu);
    return s->cv.wait_for(lk, timeout, [&] { return s->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
    State* s = srcOf(state_);
    {
        std::lock_guard lk(s->mu);
        if (!s->done) {
            if (!s->cancellable) return 0;  // never ends: nothing to remember
            uint64_t id = s->nextId++;
            s->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
    State* s = srcOf(state_);
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id);
}

}  // namespace vq::core
