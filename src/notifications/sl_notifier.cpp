/*
 * Collects sender-limit notices and delivers them in batches to a unix socket. Notify queues a
 * notice, the collector thread moves it into batch_, and the worker thread drains batch_ at each
 * interval and sends the result with retries. The two threads share batch_, which has its own
 * lock, so a slow delivery does not hold up collecting. Cancelling ctx_ closes the queue for new
 * notices, while life_ ends the worker and is cancelled by the destructor.
 */
#include "notifications/sl_notifier.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "core/required.h"
#include "instr/sentry/sentry.h"

namespace vq::notifications {

namespace log = instr::log;

using core::Error;
using core::Fail;

namespace {

core::Duration intervalOf(const config::NotificationsConfig& cfg) {
    // Zero, negative and sub-millisecond intervals fall back to the default; worker adds the
    // interval in a loop that would not end with zero.
    return cfg.Interval < std::chrono::milliseconds(1) ? core::Duration(kDefaultInterval) : cfg.Interval;
}

}  // namespace

// The first notice under a key wins; repeats before the next drain are dropped, even with another
// limit.
void batch::add(SLInfo info) {
    std::lock_guard lk(mu_);
    if (!keys_.insert(info.key).second) return;
    data_.push_back(std::move(info));
}

// The keys go together with the data, under one lock, so an object reported in this batch can be
// reported again in the next.
std::vector<SLInfo> batch::drain() {
    std::lock_guard lk(mu_);
    std::vector<SLInfo> out = std::move(data_);
    data_.clear();
    keys_.clear();
    return out;
}

SlNotifier::SlNotifier(const core::Context& ctx, const config::NotificationsConfig& cfg, SlNotifierDeps deps)
    : socketPath_(cfg.SocketPath.empty() ? std::string(kDefaultSocketPath) : cfg.SocketPath),
      interval_(intervalOf(cfg)),
      ctx_(ctx),
      deps_(std::move(deps)),
      logger_(log::Instance().With({log::String("component", "slNotifier")})),
      life_(core::Context::Background()) {
    core::Required(deps_.dialer.get(), "notifier dialer");
    core::Required(deps_.clock.get(), "notifier clock");
    core::Required(static_cast<bool>(deps_.addSample), "notifier API-call sink");
    if (!deps_.report)
        deps_.report = [](const Error& err) { instr::sentry::Hub::Current()->Clone()->CaptureException(err); };
    // Derived from Background and not from ctx, so that stopping the service does not end the
    // worker before it can send what is still queued.
    std::tie(life_, endLife_) = core::Context::WithCancel(core::Context::Background());

    logger_.Info("notifier initialized");
    // Closing only for pushes: what is queued when the service stops still reaches the batch.
    stopper_ = ctx_.OnDone([this] {
        logger_.Info("stopping notifier");
        inChan_.CloseForPushes();
    });
    // The threads start last because they use life_, deps_ and the queue at once.
    collector_ = std::thread([this] { collect(); });
    worker_ = std::thread([this] { worker(); });
}

// Ending life_ wakes the worker from its sleeps and closing the queue ends the collector's loop.
// Both joins must come before the members go, since the threads use them through this.
SlNotifier::~SlNotifier() {
    ctx_.RemoveOnDone(stopper_);
    endLife_();
    inChan_.Close();
    collector_.join();
    worker_.join();
}

void SlNotifier::Notify(SLInfo info) {
    // Set before queueing, as batch::add tells repeats apart by this field alone.
    info.key = info.buildKey();
    if (ctx_.Done()) return;
    // A push that meets the closed queue (the stopper ran meanwhile) drops the notice.
    inChan_.Push(std::move(info));
}

void SlNotifier::collect() {
    while (auto info = inChan_.Pop()) {
        batch_.add(std::move(*info));
        // Called after the add, so a notice marked done is already in the batch.
        inChan_.Done();
    }
    logger_.Info("stop batch collecting");
}

// Drains the batch at fixed points counted from the start, not from the end of the last delivery.
// With a 10 s interval, a delivery begun at 10 s and finished at 34 s finds next at 20 s: it sets
// pending, moves next to 40 s, drains once more at once and then sleeps until 40 s.
void SlNotifier::worker() {
    logger_.Info("start", {log::String("method", "worker"), log::String("interval", core::FormatDuration(interval_))});
    auto& clock = *deps_.clock;
    auto next = clock.Steady() + interval_;
    bool pending = false;
    for (;;) {
        if (!pending) {
            if (clock.Sleep(life_, next - clock.Steady())) return;
            next += interval_;
        }
        pending = false;
        std::vector<SLInfo> notices = batch_.drain();
        if (!notices.empty()) {
            std::string subject = "Sender limit exceeded for the group of objects";
            std::string key = "batch";
            // A lone notice is named by its cause and logged under its own key; a larger batch
            // gets the general subject.
            if (notices.size() == 1) {
                subject = "Sender limit exceeded for the " + std::string(models::am::constants::String(notices[0].Cause));
                key = notices[0].key;
            }
            auto s = notifyWithRetries(subject, notices);
            // Retries cut short by the notifier's own end are not a delivery failure to report.
            if (life_.Done()) return;
            if (!s) {
                deps_.report(Error::Wrap(s.error(), "notification failed"));
                logger_.Error("notification failed", {log::String("key", key), log::Json("payload", limitsJSON(notices)),
                                                      log::Err(s.error())});
            }
        }
        // Like a ticker that holds one tick: a delivery that overran gives one immediate tick,
        // not one per missed interval.
        auto now = clock.Steady();
        if (next <= now) {
            pending = true;
            while (next <= now) next += interval_;
        }
        if (life_.Done()) return;
    }
}

// Returns at the first success. The pause ends early when life_ is cancelled, which stops further
// attempts; otherwise the error of the last attempt is the one wrapped. kAttempts must be at least
// 1, or last would be empty when dereferenced.
core::Status SlNotifier::notifyWithRetries(const std::string& subject, const std::vector<SLInfo>& notices) {
    std::optional<Error> last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto s = notify(subject, notices);
        if (s) return core::Ok();
        last = s.error();
        logger_.Error("failed to send notification", {log::Err(s.error())});
        if (deps_.clock->Sleep(life_, deps_.pause)) break;
    }
    return Fail(core::Wrapf(*last, "failed to send notification after {} retries", kAttempts));
}

// Opens a new connection for each attempt, with separate limits for connecting and writing. No
// answer is read, so success means that the whole document was written, and the 200 in the sample
// is a fixed value.
core::Status SlNotifier::notify(const std::string& subject, const std::vector<SLInfo>& notices) {
    auto fd = deps_.dialer->Dial(socketPath_, core::SteadyClock::now() + deps_.dialTimeout);
    if (!fd) return Fail(core::Wrapf(fd.error(), "failed to create socket connection to {}", socketPath_));
    const std::string doc = payloadForScript(subject, notices);
    if (auto s = helpers::SendAll(fd->get(), doc, core::SteadyClock::now() + deps_.writeTimeout); !s)
        return Fail(core::Wrapf(s.error(), "failed to write to the socket {}", socketPath_));
    // Lets go of the socket before the bookkeeping, so the receiver need not wait for that to see
    // the end of the document.
    fd->reset();

    instr::stat::metrics::APICallSample sample;
    sample.Endpoint = socketPath_;
    sample.Method = "NOTIFICATION";
    sample.StatusCode = 200;
    sample.Params.emplace();
    (*sample.Params)["subject"] = subject;
    (*sample.Params)["count"] = static_cast<int64_t>(notices.size());
    deps_.addSample(std::move(sample));
    logger_.Info("notification sent successfully",
                 {log::String("subject", subject), log::Int("count", static_cast<int64_t>(notices.size()))});
    return core::Ok();
}


}  // namespace vq::notifications
