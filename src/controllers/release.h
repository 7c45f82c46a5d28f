// Releasing: each found e-mail goes back to the MTA with a header line naming who released it,
// is uploaded to the Brask node and reported to rspamd as ham, and then leaves the store.
// BatchRelease may be called from any number of tasks at once. An e-mail is claimed in the
// database before it is handed over (ReleaseClaims), so no two releases, of this process or
// another, hand it over both; a call that meets a release of the same e-mail in this Releaser
// waits for it and shares its success (or tries itself when it failed); one held by another
// process fails with ErrReleaseInProgress. The hourly limit is reserved in one step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brask/protocol/stream.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "core/waitgroup.h"
#include "helpers/http_client.h"
#include "instr/log/log.h"
#include "models/repo/email/release_claims.h"
#include "models/repo/email/repo.h"
#include "models/stats.h"
#include "mta/mta.h"
#include "rspamd/client.h"

namespace vq::controllers {

// The outcome of one e-mail's release.
struct ReleaseResult {
    std::string EmailId;
    std::optional<core::Error> Err;
};

// Fixed errors of the release; callers compare against them through any wrapping.
extern const core::Error ErrNothingToRelease;  // "nothing to release, check the ids"
extern const core::Error ErrReleaseBlocked;    // "release blocked due to limit exceeded"
// A release doer whose name could not go into the release header line as it is.
extern const core::Error ErrWrongDoerName;  // "release doer name holds a control character"
// Another process (or another Releaser) is releasing the e-mail: it may still fail, so this
// release neither succeeds nor hands it over.
extern const core::Error ErrReleaseInProgress;  // "release of the email is in progress elsewhere"
// The service is stopping: the e-mail was not handed over and stays in the quarantine.
extern const core::Error ErrReleaseStopped;  // "release stopped, the service is stopping"

// The doer who stands for the administrator: never limited, never counted.
inline constexpr const char* kRootDoer = "root";
// Most workers of one release call.
inline constexpr size_t kMaxReleaseWorkers = 4;

// How long a release call may still run once the stop has come, for a mail server whose
// hand-over is cut off at handOverLimit (zero: the mail client's default): the hand-over under
// way, then the upload and the ham report, the delivered mark and the deletes with their pauses.
// A stop that waits this long leaves no hand-over running behind a claim it leaves.
std::chrono::milliseconds ReleaseStopWait(std::chrono::nanoseconds handOverLimit);

// The line put in front of a released message: "X-VelskMail-Quarantine-Action: released by
// <doer>; <now as an RFC 1123 date with a numeric zone, local time, English names>\n".
std::string buildReleasedHeader(std::string_view doer, std::chrono::system_clock::time_point now);

// Reads the stored file at path into a Stream whose message follows prefix (the e-mail
// controller's prepareStream).
using StoredStreamReader =
    std::function<core::Result<brask::protocol::Stream>(const std::string& path, std::string prefix)>;

// What a Releaser works with; every member is required.
struct ReleaserDeps {
    std::string rootDir;  // the storage root the ids are found under
    std::shared_ptr<models::repo::email::Repo> repo;
    std::shared_ptr<mta::Client> mta;
    std::shared_ptr<rspamd::Client> rspamd;
    std::shared_ptr<helpers::HTTPClient> http;  // the Brask node upload
    config::BraskNodeConfig node;
    // The time of the release header line, the seed of the pauses between a release's delete
    // attempts, and those pauses.
    std::shared_ptr<core::Clock> clock;
    StoredStreamReader readStream;
    // The hourly release limits and counts of the accounts.
    std::shared_ptr<const models::Stats> stats;
    // The claims that keep an e-mail from being handed over twice.
    std::shared_ptr<const models::repo::email::ReleaseClaims> claims;
    // Ends when the process stops: from then on no e-mail is handed over (Background: never).
    core::Context stop = core::Context::Background();
};

class Releaser {
public:
    explicit Releaser(ReleaserDeps deps);

    // Releases the e-mails of ids that doer may release (root: any), with up to
    // kMaxReleaseWorkers at once; the results come in the order the e-mails were finished.
    core::Result<std::vector<ReleaseResult>> BatchRelease(const std::string& doer, const std::vector<std::string>& ids);

    // Waits until no call of BatchRelease runs; true when that happened within timeout. Once
    // the stop context has ended, calls end soon: an e-mail already handed over is still
    // removed (or left marked as delivered), every other one is left alone.
    bool WaitReleases(std::chrono::milliseconds timeout);

private:
    struct releaseQueue;
    void releaseWorker(const std::string& doer, releaseQueue& q);
    core::Status releaseEmail(const std::string& doer, const models::repo::email::Email& e);
    core::Status releaseClaimed(const std::string& doer, const models::repo::email::Email& e,
                                const instr::log::Logger& l);
    core::Status removeDelivered(const models::repo::email::Email& e, const instr::log::Logger& l, bool marked);
    core::Status dumpEmail(const core::Context& ctx, const brask::protocol::Stream& stream,
                           const models::repo::email::Email& e);
    std::chrono::milliseconds nextDeletePause();

    const ReleaserDeps deps_;
    instr::log::Logger logger_;
    // This Releaser's name on its claims.
    const models::repo::email::ClaimOwner owner_;
    // Ids being released with how that ended, and the source of the pauses between delete
    // attempts, both shared by the workers of every call.
    struct Outcome {
        bool done = false;
        bool released = false;
    };
    std::mutex inProgressMu_;
    std::condition_variable inProgressCv_;
    std::unordered_map<std::string, std::shared_ptr<Outcome>> inProgress_;
    core::WaitGroup running_;
    std::mutex randomizerMu_;
    std::mt19937_64 randomizer_;
};

}  // namespace vq::controllers
