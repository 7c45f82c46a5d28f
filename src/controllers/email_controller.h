// The quarantine store's front door: saving an incoming Brask stream as a stored file plus its
// index rows, reading one stored message, deleting one, and releasing (handing messages back
// to the MTA). Save, GetMessage, Delete and BatchRelease may be called from any number of
// request tasks at once; they share only the repository and the file system.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brask/protocol/container.h"
#include "brask/protocol/stream.h"
#include "config/config.h"
#include "controllers/release.h"
#include "controllers/spam_count.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/io.h"
#include "core/waitgroup.h"
#include "core/result.h"
#include "helpers/fs.h"
#include "helpers/http_client.h"
#include "instr/log/log.h"
#include "models/repo/email/repo.h"
#include "mta/mta.h"
#include "rspamd/client.h"

namespace vq::controllers {

// One stored message as it is read back.
struct EmailContent {
    std::map<std::string, std::vector<std::string>> Headers;
    std::string Body;
    std::string RawContent;  // the whole message; only when raw was asked for
};

// Fixed errors of the package; callers compare against them through any wrapping.
// An incoming stream holding more than one message container: which one is the message?
using brask::protocol::ErrSecondMessageContainer;  // "stream holds a second message container"

class EmailController {
public:
    virtual ~EmailController() = default;
    virtual core::Result<std::vector<ReleaseResult>> BatchRelease(const std::string& doer,
                                                                  const std::vector<std::string>& ids) = 0;
    // A caller that is not root deletes only mail of accountName; anything else (or an id
    // that is not stored) deletes nothing and succeeds.
    virtual core::Status Delete(const std::string& id, const std::string& accountName, bool callerIsRoot) = 0;
    virtual core::Result<EmailContent> GetMessage(const std::string& id, bool raw) = 0;
    // Stores one Brask stream read from body; ctx is the request's (its values reach the spam
    // count, its end does not). Success means the file is on disk and the rows are committed.
    virtual core::Status Save(const core::Context& ctx, core::Reader& body) = 0;
};

// What a controller is built with beyond its settings. Every member is required: the
// constructors refuse a controller that misses one.
struct ControllerDeps {
    // The message files of the storage root (the process's one store) and the file system that
    // every step of the controller uses (the store's).
    std::shared_ptr<models::repo::email::MessageStore> store = nullptr;
    // The index, over the same store.
    std::shared_ptr<models::repo::email::Repo> repo = nullptr;
    std::shared_ptr<SpamCounter> spamCounter = nullptr;
    std::shared_ptr<rspamd::Client> rspamdClient = nullptr;
    std::shared_ptr<helpers::HTTPClient> httpClient = nullptr;  // the Brask node upload
    // The hourly release limits and counts that a release checks and updates.
    std::shared_ptr<const models::Stats> stats = nullptr;
    // The received date of saved mail, the release's time and the pauses between a release's
    // delete attempts.
    std::shared_ptr<core::Clock> clock = nullptr;
    // The spam-count tasks that outlive their saves join this group, which must outlive them.
    core::WaitGroup* detachedTasks = nullptr;
    // The release claims on the index's database.
    std::shared_ptr<const models::repo::email::ReleaseClaims> claims = nullptr;
    // Optional: ends when the process stops, after which no release hands an e-mail over
    // (by default releases are never stopped, as under the `release` command).
    core::Context releaseStop = core::Context::Background();
};

class DefaultEmailController : public EmailController {
public:
    // Use NewDefaultEmailController / NewDefaultEmailControllerKeepingSpool, which check deps.
    DefaultEmailController(std::string braskNodeUrl, std::string braskNodeToken, std::string rootDir,
                           std::shared_ptr<mta::Client> mtaClient, ControllerDeps deps);

    core::Result<std::vector<ReleaseResult>> BatchRelease(const std::string& doer,
                                                          const std::vector<std::string>& ids) override;
    core::Status Delete(const std::string& id, const std::string& accountName, bool callerIsRoot) override;
    core::Result<EmailContent> GetMessage(const std::string& id, bool raw) override;
    core::Status Save(const core::Context& ctx, core::Reader& body) override;

    // Reads the stored file at path: the message goes into the returned Stream's EmailMessage
    // after `prefix`, its connection containers (i, h, H, I) into the Stream, and the version
    // is 2. A file without a stream header is a plain message kept from before streams were
    // stored, and is taken whole. Shared with the release.
    core::Result<brask::protocol::Stream> prepareStream(const std::string& path, std::string prefix) const;

    // Waits for the release calls still running (see Releaser::WaitReleases).
    bool WaitReleases(std::chrono::milliseconds timeout) { return releaser.WaitReleases(timeout); }

    const std::string& RootDir() const { return rootDir; }
    const std::string& SpoolDir() const { return spoolDir; }

private:
    friend core::Result<std::shared_ptr<DefaultEmailController>> newController(
        std::string, std::string, std::string, std::shared_ptr<mta::Client>, bool, ControllerDeps);

    core::Status prepareDirs(bool emptySpool);
    core::Status clearSpool();
    void startSpamCount(const core::Context& requestCtx, TessarinReq req);

    std::string rootDir;
    std::string spoolDir;
    // The message files below rootDir, and the file system every step of the controller uses.
    std::shared_ptr<models::repo::email::MessageStore> files;
    std::shared_ptr<models::repo::email::Repo> emailRepo;
    instr::log::Logger logger;
    brask::protocol::ContainersSet containersRequired;
    brask::protocol::ContainersSet containersOptional;
    brask::protocol::ContainersSet containersToDest;

    std::shared_ptr<SpamCounter> spamCounter;
    std::shared_ptr<core::Clock> clock;
    core::WaitGroup* detachedTasks;
    // The release, reading stored files through prepareStream.
    Releaser releaser;
};

// The controller of the API process: the spool directory is emptied first, since no save of
// this process can be in progress yet.
core::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailController(
    std::string braskNodeUrl, std::string braskNodeToken, std::string rootDir, std::shared_ptr<mta::Client> mtaClient,
    ControllerDeps deps);

// The controller of the `release` command: the spool is left alone, because a running service
// may be saving into it.
core::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailControllerKeepingSpool(
    std::string braskNodeUrl, std::string braskNodeToken, std::string rootDir, std::shared_ptr<mta::Client> mtaClient,
    ControllerDeps deps);

// The spool directory of a storage root: "spool" beside the root.
std::string SpoolDirFor(const std::string& rootDir);

}  // namespace vq::controllers
