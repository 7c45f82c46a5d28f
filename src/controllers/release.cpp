#include "controllers/release.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "helpers/paths.h"
#include "instr/sentry/sentry.h"

namespace vq::controllers {

namespace log = instr::log;
namespace protocol = brask::protocol;
using models::repo::email::Email;

const core::Error ErrNothingToRelease = core::Error::Fixed("nothing to release, check the ids");
const core::Error ErrReleaseBlocked = core::Error::Fixed("release blocked due to limit exceeded");
const core::Error ErrWrongDoerName = core::Error::Fixed("release doer name holds a control character");
const core::Error ErrReleaseInProgress = core::Error::Fixed("release of the email is in progress elsewhere");
const core::Error ErrReleaseStopped = core::Error::Fixed("release stopped, the service is stopping");

namespace {

constexpr const char* kReleaseHeaderName = "X-VelskMail-Quarantine-Action";
constexpr auto kSideTasksTimeout = std::chrono::seconds(15);
constexpr int kDeleteAttempts = 10;
constexpr int kMaxDeletePauseMs = 1999;

// The e-mail left the index between the search and the read: a delete or another release got
// there first. Such an e-mail counts as one that was not found.
const core::Error errRemovedMeanwhile = core::Error::Fixed("email was removed meanwhile");

// True only when the index no longer holds the e-mail. A look-up that fails counts as still
// listed: the release then fails that id rather than taking it for gone.
bool unlisted(models::repo::email::Repo& repo, const std::string& id, const log::Logger& l) {
    auto listed = repo.IsIndexed(id);
    if (!listed) {
        l.Error("failed to check whether the email is still listed", {log::Err(listed.error())});
        return false;
    }
    return !*listed;
}

// The doer's name goes into a mail header: a line break would end that header and let the
// name add headers of its own, so no control byte is accepted.
bool validDoerName(std::string_view doer) {
    for (unsigned char c : doer)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string idList(const std::vector<std::string>& ids) { return core::ListV(ids); }

// The node upload's body: the released stream as Stream::Write gives it, read while it is sent.
// Only the metadata is written out beforehand; the message is read where the release holds it,
// so that an upload costs no second copy of it.
class uploadBody : public core::Reader {
public:
    // meta: the stream to send, its message left empty.
    static core::Result<uploadBody> New(const protocol::Stream& meta, std::string_view message) {
        uploadBody b;
        core::StringWriter w(b.head_);
        VQ_TRY(meta.Write(w));
        // Write always ends with the message container, here an empty one: its header gives way
        // to the real message's.
        b.head_.resize(b.head_.size() - protocol::kContainerHeaderSize);
        if (message.size() > std::numeric_limits<uint32_t>::max())
            return core::Fail(protocol::errForCType(
                protocol::CType::EmailMessage, "failed to write container",
                core::Error::New(fmt::format("data of {} bytes does not fit the 32-bit size field", message.size()))));
        VQ_TRY(protocol::WriteContainer(w, protocol::CType::EmailMessage, static_cast<uint32_t>(message.size())));
        b.message_ = message;
        return b;
    }
    uint64_t Size() const { return head_.size() + message_.size(); }
    core::Result<size_t> Read(char* buf, size_t n) override {
        size_t k = 0;
        if (pos_ < head_.size()) {
            k = std::min(n, head_.size() - pos_);
            std::memcpy(buf, head_.data() + pos_, k);
        } else if (pos_ - head_.size() < message_.size()) {
            size_t at = pos_ - head_.size();
            k = std::min(n, message_.size() - at);
            std::memcpy(buf, message_.data() + at, k);
        } else {
            return core::Fail(core::ErrEOF);
        }
        pos_ += k;
        return k;
    }

private:
    std::string head_;
    std::string_view message_;
    size_t pos_ = 0;
};

}  // namespace

std::chrono::milliseconds ReleaseStopWait(std::chrono::nanoseconds handOverLimit) {
    if (handOverLimit <= std::chrono::nanoseconds::zero()) handOverLimit = mta::kDefaultTimeout;
    // The mail server's run is drained for up to a second after its kill at the limit; the
    // deletes pause for up to two seconds after each failed attempt; a few seconds more for
    // the writes themselves.
    constexpr auto kAfterHandOver = std::chrono::seconds(1) + kSideTasksTimeout +
                                    kDeleteAttempts * std::chrono::milliseconds(kMaxDeletePauseMs + 1) +
                                    std::chrono::seconds(5);
    return std::chrono::ceil<std::chrono::milliseconds>(handOverLimit + kAfterHandOver);
}

std::string buildReleasedHeader(std::string_view doer, std::chrono::system_clock::time_point now) {
    // Written by hand rather than with strftime: the names must be English whatever the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm lt{};
    ::localtime_r(&t, &lt);
    long offset = lt.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return fmt::format("{}: released by {}; {}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}\n", kReleaseHeaderName,
                       doer, kDays[lt.tm_wday], lt.tm_mday, kMonths[lt.tm_mon], lt.tm_year + 1900, lt.tm_hour,
                       lt.tm_min, lt.tm_sec, sign, offset / 60, offset % 60);
}

// Every found e-mail, handed out once each, and the results in the order they were finished.
// Both are sized for all e-mails, so no worker ever waits for another or for the caller.
struct Releaser::releaseQueue {
    std::vector<Email> emails;
    size_t next = 0;
    std::vector<ReleaseResult> results;
    size_t removedMeanwhile = 0;
    std::mutex mu;

    const Email* take() {
        std::lock_guard lk(mu);
        return next < emails.size() ? &emails[next++] : nullptr;
    }
    void put(ReleaseResult r) {
        std::lock_guard lk(mu);
        results.push_back(std::move(r));
    }
    void gone() {
        std::lock_guard lk(mu);
        ++removedMeanwhile;
    }
};

Releaser::Releaser(ReleaserDeps deps)
    : deps_(std::move(deps)),
      // The release's lines keep the component they were always logged under.
      logger_(log::Instance().With({log::String("component", "EmailController")})),
      owner_(deps_.claims->NewOwner()),
      randomizer_(static_cast<uint64_t>(deps_.clock->Now().time_since_epoch().count())) {}

core::Result<std::vector<ReleaseResult>> Releaser::BatchRelease(const std::string& doer,
                                                                const std::vector<std::string>& ids) {
    if (ids.empty()) {
        logger_.Info("nothing to release: ids is empty");
        return std::vector<ReleaseResult>{};
    }
    if (!validDoerName(doer)) return core::Fail(ErrWrongDoerName);
    // Without a name there would be no account filter at all: a nameless caller owns no mail.
    if (doer.empty()) {
        logger_.Info("nothing to release, check the ids", {log::String("emailIDs", idList(ids))});
        return core::Fail(ErrNothingToRelease);
    }

    running_.Add(1);
    core::WaitGroupDone running(running_);
    // Delivered e-mails whose marks failed before are marked now that the index may be free.
    if (auto st = deps_.claims->RetryMarks(); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to mark released email as delivered", st.error());

    models::repo::email::SearchParams p;
    p.EmailIDs = ids;
    if (doer != kRootDoer) p.AccountName = doer;
    // Every named e-mail is wanted, whatever the search's page size.
    p.Limit = static_cast<int64_t>(ids.size());
    p.ForceLimit = true;
    auto found = deps_.repo->Search(core::Context::Background(), &p);
    if (!found)
        return core::Fail(core::Wrapf(found.error(), "failed to get email(s): {}", idList(ids)));
    if (found->Items.empty()) {
        logger_.Info("nothing to release, check the ids", {log::String("emailIDs", idList(ids))});
        return core::Fail(ErrNothingToRelease);
    }

    releaseQueue q;
    q.emails = std::move(found->Items);
    q.results.reserve(q.emails.size());
    size_t workers = std::min(q.emails.size(), kMaxReleaseWorkers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
        try {
            threads.emplace_back([this, &doer, &q] { releaseWorker(doer, q); });
        } catch (const std::system_error& ex) {
            // Fewer workers only make the release slower; with none this thread does the work.
            logger_.Error("failed to start release worker", {log::String("error", ex.what())});
            break;
        }
    }
    if (threads.empty()) releaseWorker(doer, q);
    for (auto& t : threads) t.join();
    if (q.results.empty() && q.removedMeanwhile > 0) {
        logger_.Info("nothing to release, check the ids", {log::String("emailIDs", idList(ids))});
        return core::Fail(ErrNothingToRelease);
    }
    return std::move(q.results);
}

bool Releaser::WaitReleases(std::chrono::milliseconds timeout) { return running_.WaitFor(timeout); }

void Releaser::releaseWorker(const std::string& doer, releaseQueue& q) {
    while (const Email* e = q.take()) {
        std::optional<core::Error> err;
        try {
            // At the stop no e-mail is started any more: each one left says so in its result.
            if (deps_.stop.Done()) err = ErrReleaseStopped;
            else if (auto st = releaseEmail(doer, *e); !st) err = st.error();
        } catch (...) {
            // One faulty e-mail must not end the worker, or its remaining e-mails would be lost.
            err = core::Error::New("panic: " + instr::sentry::PanicText(std::current_exception()));
        }
        if (err && core::Is(*err, errRemovedMeanwhile)) {
            q.gone();
            continue;
        }
        log::Logger l = logger_.With({log::String("emailId", e->ID), log::String("releaseDoer", doer)});
        if (err) {
            l.Error("failed to release email", {log::Err(*err)});
            // A blocked, stopped or concurrent release is expected, not a fault to report.
            if (!core::Is(*err, ErrReleaseBlocked) && !core::Is(*err, ErrReleaseStopped) &&
                !core::Is(*err, ErrReleaseInProgress))
                instr::sentry::Hub::Current()->Clone()->CaptureException(*err);
        } else if (l.Enabled(log::Level::Debug)) {
            l.Debug("release success");
        }
        q.put(ReleaseResult{e->ID, err});
    }
    if (logger_.Enabled(log::Level::Debug)) logger_.Debug("exit release worker");
}

std::chrono::milliseconds Releaser::nextDeletePause() {
    std::lock_guard lk(randomizerMu_);
    std::uniform_int_distribution<int> d(0, kMaxDeletePauseMs);
    return std::chrono::milliseconds(d(randomizer_));
}

core::Status Releaser::releaseEmail(const std::string& doer, const Email& e) {
    log::Logger l = logger_.With({log::String("emailId", e.ID), log::String("doer", doer)});
    if (l.Enabled(log::Level::Debug)) l.Debug("start release");

    // One release of an e-mail at a time in this Releaser: a second one waits for the first
    // and succeeds only when the first did; when the first failed it tries itself.
    auto mine = std::make_shared<Outcome>();
    for (;;) {
        std::unique_lock lk(inProgressMu_);
        auto [it, inserted] = inProgress_.try_emplace(e.ID, mine);
        if (inserted) break;
        auto other = it->second;
        l.Info("release for email is in progress, wait for it");
        inProgressCv_.wait(lk, [&] { return other->done; });
        if (other->released) {
            l.Info("release for email is in progress, skip");
            return core::Ok();
        }
    }
    struct InProgress {
        Releaser* r;
        const std::string& id;
        std::shared_ptr<Outcome> mine;
        ~InProgress() {
            std::lock_guard lk(r->inProgressMu_);
            mine->done = true;
            r->inProgress_.erase(id);
            r->inProgressCv_.notify_all();
        }
    } inProgress{this, e.ID, mine};

    auto st = releaseClaimed(doer, e, l);
    mine->released = st.has_value();
    return st;
}

// Under this Releaser's in-progress entry: takes the database claim, hands the e-mail over
// and removes it.
core::Status Releaser::releaseClaimed(const std::string& doer, const Email& e, const log::Logger& l) {
    using models::repo::email::Claim;
    auto claim = deps_.claims->Take(e.ID, owner_);
    if (!claim) return core::Fail(claim.error());
    switch (claim->outcome) {
        case Claim::Outcome::NotIndexed:
            l.Info("email was removed meanwhile, nothing to release");
            return core::Fail(errRemovedMeanwhile);
        case Claim::Outcome::HeldElsewhere:
            l.Info("release for email is in progress elsewhere",
                   {log::Int("ownerPid", claim->other ? claim->other->process.pid : 0)});
            return core::Fail(ErrReleaseInProgress);
        case Claim::Outcome::Delivered:
            // Handed over by an earlier release whose deletes failed (or that was cut short):
            // it is only removed now, and was counted when it was delivered.
            l.Info("email was delivered by an earlier release, remove it");
            return removeDelivered(e, l, true);
        case Claim::Outcome::Claimed:
            break;
    }
    if (claim->other)
        l.Warn("took over the release claim of a process that is gone",
               {log::Int("ownerPid", claim->other->process.pid), log::String("ownerHost", claim->other->process.host)});
    // Given back on every way out before the mail server took the message, so that the e-mail
    // can be released again.
    struct DropClaim {
        const Releaser& r;
        const std::string& id;
        const log::Logger& l;
        bool keep = false;
        ~DropClaim() {
            if (keep) return;
            if (auto st = r.deps_.claims->Drop(id, r.owner_); !st)
                instr::sentry::LogErrorAndCaptureException(l, "failed to give back the release claim", st.error());
        }
    } dropClaim{*this, e.ID, l};

    // The limit is checked and the release counted in one step, so parallel workers and
    // requests of one account never pass the limit together. A release that fails before the
    // MTA took the message gives its count back.
    std::optional<models::ReleaseReservation> reservation;
    if (doer != kRootDoer) {
        auto r = deps_.stats->ReserveRelease(doer);
        if (!r) return core::Fail(r.error());
        if (!r->Allowed)
            return core::Fail(core::Wrapf(ErrReleaseBlocked, "release is prophibitted for account {}, hourly limit {}",
                                          doer, r->Stat.HourlyLimit));
        reservation = *r;
    }
    // Given back on every way out before the MTA took the message, an exception's included:
    // only a delivered message may use up the limit.
    struct GiveBack {
        std::optional<models::ReleaseReservation>& reservation;
        const models::Stats& stats;
        const log::Logger& l;
        ~GiveBack() {
            if (!reservation) return;
            if (auto st = stats.CancelReservedRelease(*reservation); !st)
                instr::sentry::LogErrorAndCaptureException(l, "failed to update release stat table", st.error());
        }
    } giveBackGuard{reservation, *deps_.stats, l};

    auto path = helpers::BuildFilePath(deps_.rootDir, e.ID);
    if (!path) return core::Fail(core::Wrap(path.error(), "failed to build full path"));

    auto stream = deps_.readStream(*path, buildReleasedHeader(doer, deps_.clock->Now()));
    // A missing file alone does not mean the e-mail is gone: deletes drop the rows first, so
    // one still listed has lost its file and cannot be released, and only the index says which.
    if (!stream && core::Is(stream.error(), core::ErrNotExist) && unlisted(*deps_.repo, e.ID, l)) {
        l.Info("email was removed meanwhile, nothing to release", {log::Err(stream.error())});
        return core::Fail(errRemovedMeanwhile);
    }
    if (!stream)
        return core::Fail(core::Wrapf(stream.error(), "failed to prepare stream for email {}", e.ID));

    if (deps_.stop.Done()) return core::Fail(ErrReleaseStopped);
    // The envelope is the one the index holds, not what the message's own header says.
    if (auto st = deps_.mta->SendEmail(stream->EmailMessage, e.Sender, e.Recipients); !st)
        return core::Fail(core::Wrapf(st.error(), "failed to send email {}", e.ID));
    // Delivered: the release stays counted whatever follows, and the claim says so at once,
    // before the upload and the deletes, so that no later release hands it over again.
    reservation.reset();
    dropClaim.keep = true;
    bool marked = true;
    if (auto st = deps_.claims->MarkDelivered(e.ID); !st) {
        marked = false;
        instr::sentry::LogErrorAndCaptureException(l, "failed to mark released email as delivered", st.error());
    }
    if (l.Enabled(log::Level::Debug)) l.Debug("email was sent via mta", {log::String("releaseDoer", doer)});

    {
        // Both are best effort and overlap; neither is tied to a request that may go away.
        auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kSideTasksTimeout);
        std::optional<core::Error> dumpErr;
        auto upload = [&] {
            try {
                if (auto st = dumpEmail(ctx, *stream, e); !st) dumpErr = st.error();
            } catch (...) {
                dumpErr = core::Error::New("panic: " + instr::sentry::PanicText(std::current_exception()));
            }
        };
        std::thread uploader;
        try {
            uploader = std::thread(upload);
        } catch (const std::system_error&) {
            upload();
        }
        // The upload only reads the stream (the index's envelope goes into a copy of the
        // metadata), so the ham report may read the message meanwhile.
        std::optional<core::Error> hamErr;
        try {
            if (auto st = deps_.rspamd->LearnHam(ctx, *path, stream->EmailMessage); !st) hamErr = st.error();
        } catch (...) {
            hamErr = core::Error::New("panic: " + instr::sentry::PanicText(std::current_exception()));
        }
        if (uploader.joinable()) uploader.join();
        cancel();
        if (dumpErr) instr::sentry::LogErrorAndCaptureException(l, "failed to dump email to the brask-node", dumpErr);
        if (hamErr) instr::sentry::LogErrorAndCaptureException(l, "learn ham failed", hamErr);
    }

    return removeDelivered(e, l, marked);
}

// Removes a delivered e-mail, with pauses between the attempts. A claim that could not be
// marked as delivered yet is marked before each attempt, should the deletes fail for good.
core::Status Releaser::removeDelivered(const Email& e, const log::Logger& l, bool marked) {
    std::optional<core::Error> lastErr;
    for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
        if (!marked) marked = deps_.claims->MarkDelivered(e.ID).has_value();
        auto st = deps_.repo->DeleteByEmailId(e.ID);
        // Rows gone but the file left: the mail is out of the quarantine, and the daily folder
        // pass collects the file as an orphan, so trying again would only delete nothing.
        if (!st && core::Is(st.error(), models::repo::email::ErrFilesLeft)) {
            instr::sentry::LogErrorAndCaptureException(l, "released email's file left for the orphan sweep",
                                                       st.error());
            st = core::Ok();
        }
        if (st) {
            lastErr.reset();
            break;
        }
        lastErr = st.error();
        // At a stop the delivered claim (or the mark the stop writes) keeps the message from
        // being sent again and the next start removes it: no pauses that the stop would outwait.
        if (deps_.stop.Done()) break;
        auto pause = nextDeletePause();
        l.Error("failed to remove email from DB, sleep and retry",
                {log::Int("attempt", attempt), log::Duration("delay", pause), log::Err(*lastErr)});
        deps_.clock->Sleep(core::Context::Background(), pause);
    }
    // The message was delivered, so the release stays counted.
    if (lastErr)
        return core::Fail(core::Wrap(*lastErr, "email has been released, but failed to remove email from DB"));
    return core::Ok();
}

core::Status Releaser::dumpEmail(const core::Context& ctx, const protocol::Stream& stream,
                                              const Email& e) {
    // The envelope is the index's; the stream's own is not sent.
    protocol::Stream meta;
    meta.ProtocolVersion = stream.ProtocolVersion;
    meta.PublicKeyFp = stream.PublicKeyFp;
    meta.SingleValueContainers = stream.SingleValueContainers;
    meta.MultipleValuesContainers = stream.MultipleValuesContainers;
    meta.SetContainerValue(protocol::CType::SMTPMailFrom, e.Sender);
    meta.MultipleValuesContainers[protocol::CType::SMTPRecipients] = e.Recipients;
    auto body = uploadBody::New(meta, stream.EmailMessage);
    if (!body) return core::Fail(core::Wrap(body.error(), "failed to write stream to buffer"));

    auto req = helpers::NewRequest(ctx, "POST", deps_.node.Url);
    if (!req)
        return core::Fail(core::Wrapf(req.error(), "failed to build http request for url {}", deps_.node.Url));
    req->namedErrors = true;
    req->SetBodyReader(&*body, body->Size());
    req->SetHeader("Content-Type", "application/octet-stream");
    req->SetHeader("Authorization", "Bearer " + deps_.node.Token);

    auto resp = deps_.http->Do(*req);
    if (!resp) return core::Fail(core::Wrap(resp.error(), "post request to brask-node failed with error"));
    // The reply's body is not wanted, but a connection that failed while it came still fails
    // the upload: the node may not have finished with the message.
    if (resp->bodyErr) return core::Fail(core::Wrap(*resp->bodyErr, "post request to brask-node failed with error"));
    long status = resp->statusCode;
    if (status != 201)
        return core::Fail(core::Error::New(fmt::format(
            "post request to brask-node finished with unexpected status code - {}({})", status,
            helpers::StatusText(status))));
    logger_.Info("successfully dump the message to the brask-node", {log::String("id", e.ID)});
    return core::Ok();
}

}  // namespace vq::controllers
