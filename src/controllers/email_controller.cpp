#include "controllers/email_controller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "helpers/errors.h"
#include "helpers/json.h"
#include "helpers/paths.h"
#include "instr/sentry/sentry.h"
#include "mail/message.h"

namespace vq::controllers {

namespace log = instr::log;
namespace protocol = brask::protocol;
using protocol::CType;
using models::repo::email::Attachment;
using models::repo::email::Email;

const core::Error ErrSecondMessageContainer = core::Error::Fixed("stream holds a second message container");

namespace {

constexpr const char* kTempPrefix = "emailctrl";
constexpr auto kSaveTimeout = std::chrono::seconds(15);
constexpr auto kSpamCountTimeout = std::chrono::seconds(10);

// Passes the reduced stream through to the spool file while following its framing, and refuses
// a second message container before any byte of it is written: a stored file must hold exactly
// one message, or a reader could not tell which one was quarantined.
class SingleMessageWriter : public protocol::Writer {
public:
    explicit SingleMessageWriter(protocol::Writer& out) : out_(out) {}

    protocol::WriteResult Write(const char* data, size_t n) override {
        for (size_t i = 0; i < n;) {
            if (headerLeft_ > 0) {
                size_t k = std::min(headerLeft_, n - i);
                headerLeft_ -= k, i += k;
            } else if (dataLeft_ > 0) {
                size_t k = static_cast<size_t>(std::min<uint64_t>(dataLeft_, n - i));
                dataLeft_ -= k, i += k;
            } else {
                hdr_[fill_++] = static_cast<unsigned char>(data[i++]);
                if (fill_ == 1 && hdr_[0] == static_cast<unsigned char>(CType::EmailMessage)) {
                    if (seenMessage_) {
                        refused_ = true;
                        return {0, ErrSecondMessageContainer};
                    }
                    seenMessage_ = true;
                }
                if (fill_ == protocol::kContainerHeaderSize) {
                    dataLeft_ = (uint64_t{hdr_[1]} << 24) | (uint64_t{hdr_[2]} << 16) | (uint64_t{hdr_[3]} << 8) |
                                uint64_t{hdr_[4]};
                    fill_ = 0;
                }
            }
        }
        return out_.Write(data, n);
    }
    // The container writer keeps only the text of a writer's error, so the refusal is told
    // here as well.
    bool refused() const { return refused_; }

private:
    protocol::Writer& out_;
    size_t headerLeft_ = protocol::kStreamHeaderSize;
    uint64_t dataLeft_ = 0;
    unsigned char hdr_[protocol::kContainerHeaderSize] = {};
    size_t fill_ = 0;
    bool seenMessage_ = false;
    bool refused_ = false;
};

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = s.find(',', start)) != std::string::npos; start = pos + 1)
        out.push_back(s.substr(start, pos - start));
    out.push_back(s.substr(start));
    return out;
}

int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isSpoolTempName(const char* name) {
    size_t plen = std::char_traits<char>::length(kTempPrefix);
    if (std::strncmp(name, kTempPrefix, plen) != 0 || name[plen] == '\0') return false;
    for (const char* p = name + plen; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Removes what earlier runs of the API process left in the spool: its temporary files only.
// Anything else there is not ours to remove (the spool path is derived from the root, and a
// root placed carelessly would otherwise make this wipe a directory of another program).
core::Status emptySpool(const std::string& spool) {
    DIR* d = ::opendir(spool.c_str());
    if (!d) {
        if (errno == ENOENT) return core::Ok();
        return core::Fail(core::Error::Sys("open", spool, errno));
    }
    std::optional<core::Error> failed;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (!isSpoolTempName(e->d_name)) continue;
        std::string path = spool + "/" + e->d_name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && !failed) failed = core::Error::Sys("remove", path, errno);
    }
    ::closedir(d);
    if (failed) return core::Fail(*failed);
    return core::Ok();
}

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

core::Status readAll(int fd, const std::string& path, std::string& out) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Fail(core::Error::Sys("read", path, errno));
        }
        if (n == 0) return core::Ok();
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

std::string SpoolDirFor(const std::string& rootDir) { return helpers::JoinPath({ParentDir(rootDir), "spool"}); }

DefaultEmailController::DefaultEmailController(std::string braskNodeUrl, std::string braskNodeToken,
                                               std::string root, std::shared_ptr<mta::Client> mtaClient,
                                               ControllerDeps deps)
    : rootDir(std::move(root)),
      spoolDir(SpoolDirFor(rootDir)),
      emailRepo(deps.repo ? std::move(deps.repo) : models::repo::email::NewRepo(rootDir)),
      logger(log::Instance().With({log::String("component", "EmailController")})),
      containersRequired(protocol::NewContainersSet({CType::EmailMessage})),
      containersOptional(protocol::NewContainersSet({CType::SMTPRecipients, CType::SMTPMailFrom, CType::RspamdUID,
                                                     CType::EmailSubject, CType::AttachmentInfo,
                                                     CType::SenderScriptInfo, CType::SenderObject,
                                                     CType::ClassificationReason})),
      containersToDest(protocol::NewContainersSet(
          {CType::SMTPAuth, CType::SMTPHelo, CType::RemoteClientHostname, CType::RemoteClientIP})),
      spamCounter(deps.spamCounter ? std::move(deps.spamCounter) : std::make_shared<NoSpamCounter>()),
      fileOps(deps.fileOps ? std::move(deps.fileOps) : SystemFileOps()),
      releaser(ReleaserDeps{
          rootDir,
          emailRepo,
          std::move(mtaClient),
          deps.rspamdClient ? std::move(deps.rspamdClient) : rspamd::NewClient(),
          deps.httpClient ? std::move(deps.httpClient) : helpers::DefaultHTTPClient(),
          config::BraskNodeConfig{std::move(braskNodeUrl), std::move(braskNodeToken)},
          deps.sleep ? std::move(deps.sleep) : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
          [this](const std::string& path, std::string prefix) { return prepareStream(path, std::move(prefix)); },
      }) {}

core::Result<std::vector<ReleaseResult>> DefaultEmailController::BatchRelease(const std::string& doer,
                                                                              const std::vector<std::string>& ids) {
    return releaser.BatchRelease(doer, ids);
}

core::Status DefaultEmailController::prepareDirs(bool empty) {
    if (auto st = MkdirAll(rootDir, kDirMode); !st)
        return core::Fail(core::Error::WrapText(st.error(),
                                                fmt::format("failed to creat dir tree {}: {}", rootDir, st.error().Message())));
    if (empty) {
        if (auto st = emptySpool(spoolDir); !st)
            return core::Fail(core::Error::WrapText(
                st.error(), fmt::format("failed to remove {} dir: {}", spoolDir, st.error().Message())));
    }
    if (auto st = MkdirAll(spoolDir, kDirMode); !st)
        return core::Fail(core::Error::WrapText(
            st.error(), fmt::format("failed to creat dir tree {}: {}", spoolDir, st.error().Message())));
    return core::Ok();
}

core::Result<std::shared_ptr<DefaultEmailController>> newController(std::string url, std::string token,
                                                                    std::string root,
                                                                    std::shared_ptr<mta::Client> mtaClient,
                                                                    bool emptySpool, ControllerDeps deps) {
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

core::Status DefaultEmailController::Save(const core::Context& ctx, protocol::Reader& body) {
    auto created = CreateTemp(spoolDir, kTempPrefix);
    if (!created) return core::Fail(core::Wrap(created.error(), "failed to create temp file"));
    // Closed and removed on every way out; after the move into the store it is forgotten.
    TempFile tmp = std::move(*created);

    Email e;
    e.ID = models::repo::email::NewUUIDText();
    e.ReceivedDate = nowUnix();

    protocol::Stream stream = protocol::NewStreamWithLogger(log::Instance());
    protocol::FdWriter file(tmp.fd(), tmp.path());
    SingleMessageWriter out(file);
    if (auto st = stream.FillFromAndWrite(body, containersRequired, containersOptional, &out, containersToDest); !st) {
        core::Error err = out.refused() ? core::Error::WrapText(ErrSecondMessageContainer, st.error().Message())
                                        : st.error();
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
    e.Reasons = reasons.empty() ? std::vector<std::string>{"not provided"} : splitComma(reasons);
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

    // A 201 must mean that the message survives a crash: its bytes go to disk before the rows
    // that announce it are committed. Synced before the transaction, so that the database's
    // single write connection is not held while the disk works.
    if (int rc = fileOps->Fsync(tmp.fd()); rc != 0)
        return core::Fail(core::Wrap(core::Error::Sys("sync", tmp.path(), rc), "failed to sync temp file"));

    {
        auto [saveCtx, cancel] = core::Context::WithTimeout(core::Context::WithoutCancel(ctx), kSaveTimeout);
        models::repo::email::OperationDoer move([&] { return moveFile(tmp, e.ID); });
        auto st = emailRepo->Save(saveCtx, e, &move);
        cancel();
        if (!st) return core::Fail(core::Wrap(st.error(), "save email transaction failed"));
    }

    if (logger.Enabled(log::Level::Debug)) logger.Debug("data has been saved", {log::String("emailID", e.ID)});

    if (spamReq)
        startSpamCount(ctx, std::move(*spamReq));
    else
        logger.Warn("no SenderObjectType container provided or parsing failed");
    return core::Ok();
}

core::Status DefaultEmailController::moveFile(TempFile& tmp, const std::string& id) {
    auto dir = helpers::BuildDirPath(rootDir, id);
    if (!dir) return core::Fail(core::Wrap(dir.error(), "failed to build path"));
    std::vector<std::string> made;
    if (auto st = MkdirAll(*dir, kDirMode, &made); !st)
        return core::Fail(core::Error::WrapText(
            st.error(), fmt::format("failed to creat dir tree for path {}: {}", *dir, st.error().Message())));
    if (auto st = MoveIntoDir(*fileOps, tmp, *dir, id, made); !st)
        return core::Fail(core::Error::WrapText(
            st.error(), fmt::format("failed to move file to {} directory: {}", *dir, st.error().Message())));
    return core::Ok();
}

void DefaultEmailController::startSpamCount(const core::Context& requestCtx, TessarinReq req) {
    // The request has been answered by the time this runs: keep its values (the MTA id, the
    // request's error-report hub) but not its end.
    core::Context base = core::Context::WithoutCancel(requestCtx);
    auto counter = spamCounter;
    log::Logger lg = logger;
    core::WaitGroup& tasks = DetachedTasks();
    tasks.Add(1);
    try {
        std::thread([base, req = std::move(req), counter, lg]() {
            core::WaitGroupDone done(DetachedTasks());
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::Fail(core::Wrap(core::Error::Sys("open", path, errno), "failed to open file"));
    FdCloser closer(fd);

    protocol::Stream s = protocol::NewStream();
    std::string buf = std::move(prefix);
    // The message takes nearly the whole file: room for it at once spares the copies that
    // growing the buffer piece by piece would make of a large message.
    if (struct stat st; ::fstat(fd, &st) == 0 && st.st_size > 0)
        buf.reserve(buf.size() + static_cast<size_t>(st.st_size));
    protocol::StringWriter w(buf);
    protocol::FdReader r(fd, path);
    if (auto st = s.FillFrom(r, containersRequired, containersToDest, &w); !st) {
        if (!core::Is(st.error(), protocol::ErrWrongStreamHeader))
            return core::Fail(core::Wrap(st.error(), "failed to fill stream"));
        logger.Info("quarantined is a plain email, read it", {log::String("fullPath", path)});
        if (::lseek(fd, 0, SEEK_SET) < 0)
            return core::Fail(core::Wrap(core::Error::Sys("seek", path, errno), "failed to seek file"));
        if (auto rd = readAll(fd, path, buf); !rd) return core::Fail(core::Wrap(rd.error(), "failed to read file content"));
    }
    s.EmailMessage = std::move(buf);
    s.ProtocolVersion = 2;
    return s;
}

core::Result<EmailContent> DefaultEmailController::GetMessage(const std::string& id, bool raw) {
    auto path = VQ_TRY(helpers::BuildFilePath(rootDir, id));
    auto s = prepareStream(path, {});
    if (!s)
        return core::Fail(core::Error::WrapText(
            s.error(), fmt::format("GetMessage failed to prepare stream for email {}: {}", id, s.error().Message())));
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
        auto found = emailRepo->Search(&p);
        if (!found) return core::Fail(found.error());
        if (found->Items.empty()) return core::Ok();
    }
    if (auto st = emailRepo->DeleteByEmailId(id); !st) return core::Fail(core::Wrap(st.error(), "delete transaction failed"));
    return core::Ok();
}

}  // namespace vq::controllers
