#include "controllers/email_controller.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "helpers/errors.h"
#include "helpers/json.h"
#include "helpers/paths.h"
#include "helpers/strings.h"
#include "instr/sentry/sentry.h"
#include "mail/message.h"

namespace vq::controllers {

namespace log = instr::log;
namespace protocol = brask::protocol;
using protocol::CType;
using models::repo::email::Attachment;
using models::repo::email::Email;


namespace {

constexpr const char* kTempPrefix = "emailctrl";
// The store's modes, whatever the process's umask.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;
constexpr auto kSaveTimeout = std::chrono::seconds(15);
constexpr auto kSpamCountTimeout = std::chrono::seconds(10);

// Spool names: "emailctrl" and the e-mail's id for a save in progress, or "emailctrl" and
// digits (the temporary files of earlier versions).
bool isSpoolTempName(const std::string& name) {
    size_t plen = std::char_traits<char>::length(kTempPrefix);
    if (name.compare(0, plen, kTempPrefix) != 0 || name.size() == plen) return false;
    std::string_view rest(name.data() + plen, name.size() - plen);
    if (models::repo::email::IsUUIDText(rest)) return true;
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The id of a save in progress named by a spool file, or empty.
std::string spooledID(const std::string& name) {
    size_t plen = std::char_traits<char>::length(kTempPrefix);
    if (name.size() != plen + 36 || name.compare(0, plen, kTempPrefix) != 0) return {};
    std::string id = name.substr(plen);
    return models::repo::email::IsUUIDText(id) ? id : std::string();
}

// The first dependency that deps lacks, or null.
const char* missingDependency(const ControllerDeps& deps) {
    if (!deps.store) return "message store";
    if (!deps.repo) return "repository";
    if (!deps.spamCounter) return "spam counter";
    if (!deps.rspamdClient) return "rspamd client";
    if (!deps.httpClient) return "HTTP client";
    if (!deps.stats) return "release statistics";
    if (!deps.clock) return "clock";
    if (!deps.detachedTasks) return "detached-task group";
    if (!deps.claims) return "release claims";
    return nullptr;
}

}  // namespace

std::string SpoolDirFor(const std::string& rootDir) {
    return helpers::JoinPath({helpers::DirPath(helpers::CleanPath(rootDir)), "spool"});
}

DefaultEmailController::DefaultEmailController(std::string braskNodeUrl, std::string braskNodeToken,
                                               std::string root, std::shared_ptr<mta::Client> mtaClient,
                                               ControllerDeps deps)
    : rootDir(std::move(root)),
      spoolDir(SpoolDirFor(rootDir)),
      files(std::move(deps.store)),
      emailRepo(std::move(deps.repo)),
      logger(log::Instance().With({log::String("component", "EmailController")})),
      containersRequired(protocol::NewContainersSet({CType::EmailMessage})),
      containersOptional(protocol::NewContainersSet({CType::SMTPRecipients, CType::SMTPMailFrom, CType::RspamdUID,
                                                     CType::EmailSubject, CType::AttachmentInfo,
                                                     CType::SenderScriptInfo, CType::SenderObject,
                                                     CType::ClassificationReason})),
      containersToDest(protocol::NewContainersSet(
          {CType::SMTPAuth, CType::SMTPHelo, CType::RemoteClientHostname, CType::RemoteClientIP})),
      spamCounter(std::move(deps.spamCounter)),
      clock(std::move(deps.clock)),
      detachedTasks(deps.detachedTasks),
      releaser(ReleaserDeps{
          rootDir,
          emailRepo,
          std::move(mtaClient),
          std::move(deps.rspamdClient),
          std::move(deps.httpClient),
          config::BraskNodeConfig{std::move(braskNodeUrl), std::move(braskNodeToken)},
          clock,
          [this](const std::string& path, std::string prefix) { return prepareStream(path, std::move(prefix)); },
          std::move(deps.stats),
          std::move(deps.claims),
          deps.releaseStop,
      }) {}

core::Result<std::vector<ReleaseResult>> DefaultEmailController::BatchRelease(const std::string& doer,
                                                                              const std::vector<std::string>& ids) {
    return releaser.BatchRelease(doer, ids);
}

// Removes what earlier runs of the API process left in the spool: its temporary files only.
// Anything else there is not ours to remove (the spool path is derived from the root, and a
// root placed carelessly would otherwise make this wipe a directory of another program). A
// file named after an e-mail belongs to a save that was cut short: when the index has no row
// for that e-mail, the copy it may have filed in the store goes first, since nothing would
// ever find it; when the check itself fails, both stay for the next start.
core::Status DefaultEmailController::clearSpool() {
    helpers::FileOps& fs = files->Fs();
    std::vector<std::string> names;
    if (int rc = fs.ReadDir(spoolDir, &names); rc != 0) {
        if (rc == ENOENT) return core::Ok();
        return core::Fail(core::Error::Sys("open", spoolDir, rc));
    }
    std::optional<core::Error> failed;
    for (const auto& name : names) {
        if (!isSpoolTempName(name)) continue;
        if (std::string id = spooledID(name); !id.empty()) {
            auto indexed = emailRepo->IsIndexed(id);
            if (!indexed) {
                logger.Error("failed to check an unfinished save",
                             {log::String("emailID", id), log::Err(indexed.error())});
                continue;
            }
            if (!*indexed) {
                if (auto rm = files->Remove(id); !rm) {
                    if (!failed) failed = rm.error();
                    continue;
                }
            }
        }
        std::string path = spoolDir + "/" + name;
        if (int rc = fs.Unlink(path); rc != 0 && rc != ENOENT && !failed) failed = core::Error::Sys("remove", path, rc);
    }
    if (failed) return core::Fail(*failed);
    return core::Ok();
}

core::Status DefaultEmailController::prepareDirs(bool empty) {
    if (auto st = helpers::MkdirAll(files->Fs(), rootDir, kDirMode); !st)
        return core::Fail(core::Wrapf(st.error(), "failed to creat dir tree {}", rootDir));
    if (empty) {
        if (auto st = clearSpool(); !st)
            return core::Fail(core::Wrapf(st.error(), "failed to remove {} dir", spoolDir));
    }
    if (auto st = helpers::MkdirAll(files->Fs(), spoolDir, kDirMode); !st)
        return core::Fail(core::Wrapf(st.error(), "failed to creat dir tree {}", spoolDir));
    return core::Ok();
}

core::Result<std::shared_ptr<DefaultEmailController>> newController(std::string url, std::string token,
                                                                    std::string root,
                                                                    std::shared_ptr<mta::Client> mtaClient,
                                                                    bool emptySpool, ControllerDeps deps) {
    if (const char* missing = missingDependency(deps))
        return core::Fail(fmt::format("email controller built without its {}", missing));
    if (deps.store->Root() != root)
        return core::Fail(
            fmt::format("email controller on {} given the message store of {}", root, deps.store->Root()));
    auto c = std::make_shared<DefaultEmailController>(std::move(url), std::move(token), std::move(root),
                                                      std::move(mtaClient), std::move(deps));
    VQ_TRY(c->prepareDirs(emptySpool));
    c->logger.Info("EmailController initialized", {log::String("path", c->rootDir)});
    return c;
}

core::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailController(
    std::string braskNodeUrl, std::string braskNodeToken, std::string rootDir, std::shared_ptr<mta::Client> mtaClient,
    ControllerDeps deps) {
    return newController(std::move(braskNodeUrl), std::move(braskNodeToken), std::move(rootDir), std::move(mtaClient),
                         true, std::move(deps));
}

core::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailControllerKeepingSpool(
    std::string braskNodeUrl, std::string braskNodeToken, std::string rootDir, std::shared_ptr<mta::Client> mtaClient,
    ControllerDeps deps) {
    return newController(std::move(braskNodeUrl), std::move(braskNodeToken), std::move(rootDir), std::move(mtaClient),
                         false, std::move(deps));
}

// ---- Save --------------------------------------------------------------------------------

core::Status DefaultEmailController::Save(const core::Context& ctx, core::Reader& body) {
    Email e;
    e.ID = models::repo::email::NewUUIDText();
    e.ReceivedDate = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();

    // Named after the id, and kept until the rows are committed: after a crash that name tells
    // the next start which stored file may have no rows (see clearSpool).
    auto created = helpers::CreateTempNamed(files->Fs(), spoolDir + "/" + kTempPrefix + e.ID, kFileMode);
    if (!created) return core::Fail(core::Wrap(created.error(), "failed to create temp file"));
    // Closed and removed on every way out.
    helpers::TempFile tmp = std::move(*created);

    protocol::Stream stream = protocol::NewStreamWithLogger(log::Instance());
    core::FdWriter file(tmp.fd(), tmp.path());
    if (auto st = stream.FillFromAndWrite(body, containersRequired, containersOptional, &file, containersToDest,
                                          protocol::MessageContainers::AtMostOne);
        !st) {
        const core::Error& err = st.error();
        // A client that went away mid-body is no fault of the service's: logged, not reported.
        if (helpers::IsErrorCausedByCtxError(ctx, err, {core::ErrUnexpectedEOF}))
            logger.Error("failed to read stream", {log::Err(err)});
        else
            instr::sentry::LogErrorAndCaptureException(logger, "failed to read stream", err);
        return core::Fail(err);
    }

    e.Sender = stream.GetSingleContainerValue(CType::SMTPMailFrom);
    e.AccountName = stream.GetSingleContainerValue(CType::RspamdUID);
    e.Subject = stream.GetSingleContainerValue(CType::EmailSubject);
    e.SizeBytes = stream.EmailMessageSize;
    const std::string& reasons = stream.GetSingleContainerValue(CType::ClassificationReason);
    e.Reasons = reasons.empty() ? std::vector<std::string>{"not provided"} : helpers::Split(reasons, ',');
    e.Recipients = stream.GetMultipleContainerValue(CType::SMTPRecipients);
    if (e.Recipients.empty()) e.Recipients = {"not provided"};

    for (const auto& payload : stream.GetMultipleContainerValue(CType::AttachmentInfo)) {
        Attachment a;
        if (auto st = helpers::Unmarshal(payload, a); !st) {
            logger.Warn("error unmarshalling attachment payload",
                        {log::String("payload", payload), log::Err(st.error())});
            continue;
        }
        if (!a.Empty()) e.Attachments.push_back(std::move(a));
    }

    if (const auto& p = stream.GetSingleContainerValue(CType::SenderScriptInfo); !p.empty()) {
        if (auto st = helpers::Unmarshal(p, e.ScriptHeader); !st) {
            logger.Warn("error unmarshalling script header", {log::Err(st.error())});
            e.ScriptHeader = {};
        }
    }

    std::optional<TessarinReq> spamReq;
    if (const auto& u = stream.GetSingleContainerValue(CType::SenderObject); !u.empty()) {
        auto req = ParseTessarinReq(u);
        if (!req) {
            logger.Warn("error sender object type", {log::Err(req.error())});
        } else if (!*req || (*req)->Accounts.empty()) {
            logger.Warn("malformed request, no AccountName provided");
        } else {
            spamReq = std::move(**req);
        }
    }

    // Refused before anything is filed, with the repository's own reasons.
    if (auto st = models::repo::email::ValidateForSave(e); !st)
        return core::Fail(core::Wrap(st.error(), "save email transaction failed"));

    // A 201 must mean that the message survives a crash: its bytes and its directory entries go
    // to disk before the rows that announce it are committed. All of it happens outside the
    // database transaction, so the single write connection is never held while the disk works.
    // The file is synced together with its new entries rather than before them: their waits
    // overlap, and until the rows commit only the spool name stands for the stored file.
    bool fileSyncFailed = false;
    if (auto st = files->Place(tmp, e.ID, helpers::SrcSync::WithEntries, &fileSyncFailed); !st) {
        if (fileSyncFailed) return core::Fail(core::Wrap(st.error(), "failed to sync temp file"));
        return core::Fail(core::Wrap(core::Wrap(st.error(), "operation failed"), "save email transaction failed"));
    }

    {
        auto [saveCtx, cancel] = core::Context::WithTimeout(core::Context::WithoutCancel(ctx), kSaveTimeout);
        auto st = emailRepo->Save(saveCtx, e);
        cancel();
        if (!st && core::Is(st.error(), models::repo::email::ErrSavedNotDurable)) {
            // The rows are in, but a power cut may still take them: the file stays, and so does
            // its spool name, which lets the next start remove the file should the rows be gone.
            // The route reports the failure; the log says what was kept.
            tmp.Forget();
            logger.Error("saved email is not durable, its file and spool name are kept",
                         {log::String("emailID", e.ID), log::Err(st.error())});
            return core::Fail(core::Wrap(st.error(), "save email transaction failed"));
        }
        if (!st) {
            // No row names the filed message: it goes before its spool name does, so that a crash
            // in between still leaves the start-up clean-up the name to find it by.
            if (auto rm = files->Remove(e.ID); !rm)
                logger.Error("failed to remove email file after failed save",
                             {log::String("emailID", e.ID), log::Err(rm.error())});
            return core::Fail(core::Wrap(st.error(), "save email transaction failed"));
        }
    }

    if (logger.Enabled(log::Level::Debug)) logger.Debug("data has been saved", {log::String("emailID", e.ID)});

    if (spamReq)
        startSpamCount(ctx, std::move(*spamReq));
    else
        logger.Warn("no SenderObjectType container provided or parsing failed");
    return core::Ok();
}

void DefaultEmailController::startSpamCount(const core::Context& requestCtx, TessarinReq req) {
    // The request has been answered by the time this runs: keep its values (the MTA id, the
    // request's error-report hub) but not its end.
    core::Context base = core::Context::WithoutCancel(requestCtx);
    auto counter = spamCounter;
    log::Logger lg = logger;
    core::WaitGroup& tasks = *detachedTasks;
    tasks.Add(1);
    try {
        std::thread([base, req = std::move(req), counter, lg, &tasks]() {
            core::WaitGroupDone done(tasks);
            auto [ctx, cancel] = core::Context::WithTimeout(base, kSpamCountTimeout);
            std::optional<core::Error> err;
            try {
                if (auto st = counter->IncrSpam(ctx, req); !st) err = st.error();
            } catch (...) {
                // A fault in the count must not take the service down with it.
                err = core::Error::New("panic: " + instr::sentry::PanicText(std::current_exception()));
            }
            if (err) {
                lg.Error("failed to increment spam", {log::Err(*err)});
                instr::sentry::CaptureExceptionWithFingerprint(&ctx, {"save"}, *err,
                                                               {instr::sentry::ContextBasedModifier});
            }
            cancel();
        }).detach();
    } catch (const std::exception& ex) {
        tasks.Done();
        lg.Error("failed to increment spam", {log::String("error", std::string("start task: ") + ex.what())});
    }
}

// ---- Reading -----------------------------------------------------------------------------

core::Result<protocol::Stream> DefaultEmailController::prepareStream(const std::string& path,
                                                                     std::string prefix) const {
    auto file = files->Fs().Open(path, O_RDONLY | O_CLOEXEC);
    if (!file) return core::Fail(core::Wrap(core::Error::Sys("open", path, file.error()), "failed to open file"));
    const int fd = file->get();

    protocol::Stream s = protocol::NewStream();
    std::string buf = std::move(prefix);
    // The message takes nearly the whole file: room for it at once spares the copies that
    // growing the buffer piece by piece would make of a large message.
    if (struct stat st; files->Fs().Stat(path, &st) == 0 && st.st_size > 0)
        buf.reserve(buf.size() + static_cast<size_t>(st.st_size));
    core::StringWriter w(buf);
    core::FdReader r(fd, path);
    if (auto st = s.FillFrom(r, containersRequired, containersToDest, &w); !st) {
        if (!core::Is(st.error(), protocol::ErrWrongStreamHeader))
            return core::Fail(core::Wrap(st.error(), "failed to fill stream"));
        logger.Info("quarantined is a plain email, read it", {log::String("fullPath", path)});
        auto whole = helpers::ReadWholeFile(files->Fs(), path);
        if (!whole) return core::Fail(core::Wrap(whole.error(), "failed to read file content"));
        buf.append(*whole);
    }
    s.EmailMessage = std::move(buf);
    s.ProtocolVersion = 2;
    return s;
}

core::Result<EmailContent> DefaultEmailController::GetMessage(const std::string& id, bool raw) {
    auto path = VQ_TRY(helpers::BuildFilePath(rootDir, id));
    auto s = prepareStream(path, {});
    if (!s)
        return core::Fail(core::Wrapf(s.error(), "GetMessage failed to prepare stream for email {}", id));
    auto m = mail::ReadMessage(s->EmailMessage);
    if (!m) return core::Fail(core::Wrap(m.error(), "failed to interpret email body"));

    EmailContent c;
    c.Headers = std::move(m->Header);
    c.Body = std::string(m->Body);
    if (raw) c.RawContent = std::move(s->EmailMessage);
    return c;
}

// ---- Delete ------------------------------------------------------------------------------

core::Status DefaultEmailController::Delete(const std::string& id, const std::string& accountName, bool callerIsRoot) {
    if (!callerIsRoot) {
        // An empty account would be no filter at all and let the caller reach every account.
        if (accountName.empty()) return core::Ok();
        models::repo::email::SearchParams p;
        p.EmailIDs = {id};
        p.AccountName = accountName;
        auto found = emailRepo->Search(core::Context::Background(), &p);
        if (!found) return core::Fail(found.error());
        if (found->Items.empty()) return core::Ok();
    }
    auto st = emailRepo->DeleteByEmailId(id);
    // Rows gone but the file left: the e-mail is out of the quarantine, and the daily folder
    // pass collects the file as an orphan, so the delete is done; a retry would delete nothing.
    if (!st && core::Is(st.error(), models::repo::email::ErrFilesLeft)) {
        instr::sentry::LogErrorAndCaptureException(logger.With({log::String("emailID", id)}),
                                                   "deleted email's file left for the orphan sweep", st.error());
        return core::Ok();
    }
    if (!st) return core::Fail(core::Wrap(st.error(), "delete transaction failed"));
    return core::Ok();
}

}  // namespace vq::controllers
