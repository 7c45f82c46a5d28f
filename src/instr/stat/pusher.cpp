/*
 * Posts queued statistics portions to an HTTP server from a detached worker thread and retries
 * failures with back-off. enqueue puts a portion into the bounded queue; work pops it,
 * pushToServer runs the tries and attempt makes one post, sorting failures into those worth
 * another try and those that are final. isActive_ and two contexts steer the shutdown: stopping_
 * cuts back-off waits, requests_ cuts posts once the stop wait has passed. wait blocks on ended_,
 * which work signals once the queue is closed and drained. The worker holds a reference to the
 * pusher, so stop must be called for both to end.
 */
#include "instr/stat/pusher.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_queue.h"
#include "core/required.h"
#include "instr/log/log.h"
#include "instr/sentry/sentry.h"

namespace vq::instr::stat {

namespace {

using core::Error;

const Error ErrPusherStopped = Error::Fixed("pusher is stopped");
const Error ErrUnauthorized = Error::Fixed("unauthorized");

// A failed attempt; a permanent one ends the portion's tries at once.
struct attemptFailure {
    Error err;
    bool permanent = false;
};
using attemptResult = std::expected<void, attemptFailure>;

std::unexpected<attemptFailure> retry(Error e) { return std::unexpected(attemptFailure{std::move(e), false}); }
std::unexpected<attemptFailure> permanent(Error e) { return std::unexpected(attemptFailure{std::move(e), true}); }

// The server may echo what it was sent; the token must not travel on into a log or a report.
std::string withoutToken(std::string text, const std::string& token) {
    // An empty token is found at every position, so the loop would insert text without end.
    if (token.empty()) return text;
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), "[redacted]");
    return text;
}

std::function<double()> defaultRandom() {
    // Held by shared_ptr so that copies of the returned function advance one generator instead of
    // repeating the same sequence. It has no lock and must stay with one thread, here the worker.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

class twPusher : public Pusher, public std::enable_shared_from_this<twPusher> {
public:
    // backoffPolicy_ is built from clock_, so clock_ has to stay declared before it. The method
    // name is appended to statServerURL_ for each post, which is why the URL ends in a slash.
    twPusher(const config::StatConfig& cfg, PusherDeps deps)
        : clock_(core::Required(deps.clock, "pusher clock")),
          backoffPolicy_(BackOffSettings{}, clock_, deps.random ? std::move(deps.random) : defaultRandom()),
          statServerURL_(fmt::format("{}://{}/{}", cfg.Insecure ? "http" : "https", cfg.StatServer,
                                     "api/v2/send-message/")),
          http_(core::Required(std::move(deps.http), "pusher HTTP client")),
          identity_(core::Required(std::move(deps.identity), "pusher identity")),
          caFile_(std::move(deps.caFile)),
          stopWait_(deps.stopWait),
          logger_(log::Instance().With({log::String("component", "twPusher")})) {
        // Both contexts descend from Background, so nothing but this class ends them.
        std::tie(stopping_, cancelStopping_) = core::Context::WithCancel(core::Context::Background());
        std::tie(requests_, cancelRequests_) = core::Context::WithCancel(core::Context::Background());
    }

    // Separate from the constructor because shared_from_this needs an owning shared_ptr, which
    // exists only after make_shared has returned. The captured self keeps the object alive for the
    // detached thread even when the callers have let go.
    void start() {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    }

    void enqueue(Portion portion) override {
        if (!isActive_) {
            logger_.Warn("queue was closed, pusher is stopping");
            return;
        }
        if (portion.method.empty()) {
            // Encoded only so that the report shows the payload that came without a method.
            auto body = EncodePortion(portion);
            sentry::LogErrorAndCaptureException(
                logger_.With({body ? log::Json("portion", *body) : log::String("portion", body.error().Message())}),
                "method key is missing", Error::New("method key is missing"));
            return;
        }
        switch (queue_.TryPush(std::move(portion))) {
            case core::BoundedQueue<Portion>::PushResult::Queued: return;
            // stop may close the queue between the isActive_ test above and this push.
            case core::BoundedQueue<Portion>::PushResult::Closed:
                logger_.Warn("queue was closed, pusher is stopping");
                return;
            case core::BoundedQueue<Portion>::PushResult::Full:
                // kPusherDropOnFull of kPusherQueueCapacity is 50 of 500, the 10 percent named
                // here.
                logger_.Error("queue is full, 10 percent of statistic will be dropped");
                queue_.DropOldest(kPusherDropOnFull);
                return;
        }
    }

    void stop() override {
        // exchange lets only the first stop set the deadline; a second call cannot extend it. The
        // flag falls before cancelStopping_ runs, so a worker woken from its back-off finds it
        // false after the next attempt and does not start another wait.
        if (isActive_.exchange(false)) {
            // Whatever is still in flight or queued must be over when the stop wait is: the
            // requests are cancelled then.
            std::lock_guard lk(mu_);
            std::tie(drain_, cancelDrain_) = core::Context::WithDeadline(core::Context::Background(),
                                                                         core::SteadyClock::now() + stopWait_);
            drain_->OnDone(cancelRequests_);
        }
        queue_.CloseForPushes();
        cancelStopping_();  // ends a back-off wait: its portion gets its last post at once
    }

    core::Status wait(const core::Context& ctx) override {
        auto self = shared_from_this();
        // The callback takes mu_, so it is registered before this thread locks it. Notifying under
        // the lock means the waiter is either already waiting or has yet to test ctx.Done(), and
        // the wake-up is not lost.
        uint64_t id = ctx.OnDone([self] {
            std::lock_guard lk(self->mu_);
            self->ended_.notify_all();
        });
        {
            std::unique_lock lk(mu_);
            ended_.wait(lk, [&] { return workerEnded_ || ctx.Done(); });
        }
        ctx.RemoveOnDone(id);
        std::lock_guard lk(mu_);
        // A worker that ended counts as success even when ctx ended at the same moment.
        if (workerEnded_) return core::Ok();
        return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    }

private:
    void work() {
        while (auto portion = queue_.Pop()) {
            auto s = pushToServer(*portion);
            queue_.Done();
            if (!s) logger_.Error("failed to push portion to the server", {log::Err(s.error())});
        }
        {
            std::lock_guard lk(mu_);
            workerEnded_ = true;
            // Ends the drain context early, as its deadline has nothing left to bound.
            if (cancelDrain_) cancelDrain_();
        }
        ended_.notify_all();
        logger_.Info("worker stopped");
    }

    core::Status pushToServer(const Portion& portion) {
        const std::string& method = portion.method;
        const auto began = clock_->Steady();
        // The policy is shared by the portions in turn, so each starts with fresh waits.
        backoffPolicy_.Reset();
        std::optional<Error> failure;
        for (;;) {
            auto r = attempt(portion);
            if (r) {
                failure.reset();
                break;
            }
            failure = r.error().err;
            // After stop a portion gets one post, not a round of tries.
            if (r.error().permanent || !isActive_) break;
            // An empty result means that the policy allows no further wait, which ends the tries.
            auto next = backoffPolicy_.NextBackOff();
            if (!next) break;
            logger_.Error("operation failed", {log::Err(*failure), log::Duration("nextBackOff", *next)});
            // stop ends stopping_, so this returns early and the loop makes one more attempt
            // before the isActive_ test breaks it.
            clock_->Sleep(stopping_, *next);
        }
        const auto took = clock_->Steady() - began;
        if (failure)
            logger_.Error("failed to send stat",
                          {log::String("metric", method), log::Duration("durationMs", took), log::Err(*failure)});
        else if (logger_.Enabled(log::Level::Debug))
            logger_.Debug("stat has been sent", {log::String("metric", method), log::Duration("durationMs", took)});
        backoffPolicy_.Reset();
        if (failure) return core::Fail(*failure);
        return core::Ok();
    }

    attemptResult attempt(const Portion& portion) {
        // Once the stop wait is over, the portions left in the queue fail here at once, which lets
        // the worker drain the queue quickly.
        if (requests_.Done()) return permanent(ErrPusherStopped);
        auto body = EncodePortion(portion);
        if (!body) {
            logger_.Error("failed to marshal statistic",
                          {log::Err(body.error()), log::String("metric", portion.method)});
            // Permanent, since the same portion would fail to encode again.
            return permanent(core::Wrap(body.error(), "failed to marshal statistic"));
        }
        // The service context does not bound a post: the stop wait does, through requests_.
        auto [ctx, cancel] = core::Context::WithTimeout(requests_, kPusherRequestTimeout);
        auto req = helpers::NewRequest(ctx, "POST", statServerURL_ + portion.method);
        if (!req) {
            cancel();
            return retry(core::Wrap(req.error(), "failed to build request"));
        }
        // Read anew for each attempt, so a retry after a 401 carries the reloaded token.
        const std::string token = identity_->Token();
        req->SetHeader("Content-Type", "application/json");
        req->SetHeader("X-Auth", token);
        req->SetBody(*body);
        req->caFile = caFile_;
        auto resp = http_->Do(*req);
        cancel();
        if (!resp) {
            logger_.Error("failed to send stat",
                          {log::String("statistic", portion.method), log::Err(resp.error())});
            return retry(core::Wrap(resp.error(), "POST failed"));
        }
        // Only 200 counts as delivered; a 201 or 204 is reported and tried again.
        if (resp->statusCode == 200) return {};
        const std::string answer = withoutToken(resp->body, token);
        if (resp->statusCode != 401) {
            sentry::Hub::Current()->Clone()->CaptureException(
                Error::New(fmt::format("POST statistic failed: server returned code {}: {}", resp->statusCode, answer)));
            return retry(Error::New(fmt::format("POST failed: server returned code {}, data: {}", resp->statusCode, answer)));
        }
        auto reloaded = identity_->resetVRIDToken();
        // The identity's own re-read may have taken the new file before this one looked: a
        // token other than the one refused deserves its try as well.
        if ((reloaded && *reloaded) || identity_->Token() != token)
            return retry(Error::New("POST failed with authorization error, token reinitialized successfully"));
        sentry::Hub::Current()->Clone()->CaptureException(
            Error::New(fmt::format("POST statistic failed 401 (Unauthorized): {}, reset vrid-token error: {}", answer,
                                   reloaded ? std::string("<nil>") : reloaded.error().Message())));
        return permanent(ErrUnauthorized);
    }

    const std::shared_ptr<core::Clock> clock_;
    ExponentialBackOff backoffPolicy_;  // the worker's only
    const std::string statServerURL_;
    const std::shared_ptr<helpers::HTTPClient> http_;
    const std::shared_ptr<environment::Environment> identity_;
    const std::string caFile_;
    const core::Duration stopWait_;
    const log::Logger logger_;
    core::BoundedQueue<Portion> queue_{kPusherQueueCapacity};
    std::atomic<bool> isActive_{true};

    // Ended by stop: cuts a back-off wait short.
    core::Context stopping_ = core::Context::Background();
    core::CancelFunc cancelStopping_;
    // The parent of every post; ended when the stop wait is over.
    core::Context requests_ = core::Context::Background();
    core::CancelFunc cancelRequests_;

    std::mutex mu_;  // guards the fields below
    std::condition_variable ended_;
    bool workerEnded_ = false;
    std::optional<core::Context> drain_;
    core::CancelFunc cancelDrain_;
};

}  // namespace

std::shared_ptr<Pusher> newTWPusher(const config::StatConfig& cfg, PusherDeps deps) {
    auto p = std::make_shared<twPusher>(cfg, std::move(deps));
    p->start();
    return p;
}

}  // namespace vq::instr::stat
