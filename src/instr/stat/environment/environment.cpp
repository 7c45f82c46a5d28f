/*
 * Holds the installation's identity in memory and refreshes it from three files. Init publishes a
 * new record, reads it once in the caller's thread and then hands it to a detached thread that
 * runs watch; readers reach it through Instance and copy values out. File work is done without the
 * lock, which is taken just to compare times or store results, so a slow disk does not hold up
 * readers. instanceMu guards which record is current, mu_ what that record holds.
 */
#include "instr/stat/environment/environment.h"

#include "core/required.h"

#include <thread>
#include <vector>

#include "helpers/json.h"
#include "helpers/strings.h"
#include "instr/sentry/sentry.h"

namespace vq::instr::stat::environment {

// Found by argument lookup from helpers::Unmarshal.
static core::Status ReadValue(const boost::json::value& v, std::string_view, ServerRecord& out) {
    auto obj = VQ_TRY(helpers::AsObject(v, "environment.ServerRecord"));
    return helpers::ReadMember(*obj, "id", out.ID);
}

namespace {

// Zero and negative periods also take the default, so that watch cannot spin: 500 ms gives 1800 s,
// while exactly 1 s stays 1 s.
core::Duration checkedInterval(core::Duration d) {
    return d >= std::chrono::seconds(1) ? d : core::Duration(kDefaultCheckInterval);
}

// Guards the pointer in the slot, not the record it points to.
std::mutex instanceMu;
std::shared_ptr<Environment>& instanceSlot() {
    // Allocated and never freed, so late callers still find it while static objects are destroyed
    // at exit. This first record has empty paths, and no watch thread is started for it.
    static auto* slot = new std::shared_ptr<Environment>(std::make_shared<Environment>(Paths{}, core::Duration{}, Deps{helpers::SystemFileOps(), core::SystemClock()}));
    return *slot;
}

}  // namespace

Environment::Environment(Paths paths, core::Duration checkInterval, Deps deps)
    : interval_(checkedInterval(checkInterval)),
      paths_(std::move(paths)),
      fs_(core::Required(std::move(deps.fs), "identity file operations")),
      clock_(core::Required(std::move(deps.clock), "identity clock")),
      logger_(log::Instance().With({log::String("component", "environment")})) {}

// Returns a copy made under the lock; a reference could change under the caller when a reset
// stores a new value.
std::string Environment::VRID() {
    std::lock_guard lk(mu_);
    return vrid_;
}

std::string Environment::Token() {
    std::lock_guard lk(mu_);
    return token_;
}

std::string Environment::ServerID() {
    std::lock_guard lk(mu_);
    return serverRecord_.ID;
}

// A failed read leaves vrid_ as it was, so an uninitialized one is tried again at the next tick. A
// blank file stores "", which is not kUninitialized and so ends those retries.
core::Status Environment::resetVRID() {
    auto content = helpers::ReadWholeFile(*fs_, paths_.vrid);
    if (!content) return core::Fail(core::Wrap(content.error(), "error reading VRID file"));
    std::lock_guard lk(mu_);
    vrid_ = std::string(helpers::TrimSpace(*content));
    return core::Ok();
}

core::Result<bool> Environment::resetVRIDToken() {
    // The time is taken before the content. If the file is rewritten in between, the stored time
    // is older than the new file's, and the next call reads it again instead of missing the
    // change.
    auto modified = VQ_TRY(helpers::FileModeTime(*fs_, paths_.token));
    {
        std::lock_guard lk(mu_);
        // An equal time counts as unchanged, and so does an older one.
        if (!(tokenUpdatedAt_ < modified)) return false;
    }
    // Read outside the lock: the watch task and the pusher may both get here, and the later
    // store wins.
    auto content = helpers::ReadWholeFile(*fs_, paths_.token);
    if (!content) return core::Fail(core::Wrap(content.error(), "error reading VRID-token file"));
    // Text and time are stored together. A failure above leaves both old, so the next call tries
    // the file again.
    std::lock_guard lk(mu_);
    token_ = std::string(helpers::TrimSpace(*content));
    tokenUpdatedAt_ = modified;
    return true;
}

core::Result<bool> Environment::resetServerRecord() {
    auto modified = VQ_TRY(helpers::FileModeTime(*fs_, paths_.serverRecord));
    {
        std::lock_guard lk(mu_);
        if (!(serverRecordUpdatedAt_ < modified)) return false;
    }
    auto content = helpers::ReadWholeFile(*fs_, paths_.serverRecord);
    if (!content) return core::Fail(core::Wrap(content.error(), "error reading server record file"));
    // A fresh record, so that a file without "id" gives "" rather than the old id. Nothing is
    // stored on failure: the next tick tries the same file again.
    ServerRecord record{""};
    if (auto s = helpers::Unmarshal(*content, record); !s)
        return core::Fail(core::Wrap(s.error(), "error parsing server record file"));
    std::lock_guard lk(mu_);
    serverRecord_ = std::move(record);
    serverRecordUpdatedAt_ = modified;
    return true;
}

// A failure is collected, not returned at once, so one missing file does not keep the others from
// being read. An unchanged file gives false, which is still a success here.
core::Status Environment::resetFiles(bool readVRID) {
    std::vector<core::Error> failures;
    if (readVRID)
        if (auto s = resetVRID(); !s) failures.push_back(core::Wrap(s.error(), "failed to reset VRID"));
    if (auto r = resetVRIDToken(); !r) failures.push_back(core::Wrap(r.error(), "failed to reset VRID-token"));
    if (auto r = resetServerRecord(); !r) failures.push_back(core::Wrap(r.error(), "failed to reset server record"));
    if (failures.empty()) return core::Ok();
    return core::Fail(core::Error::Join(std::move(failures)));
}

void Environment::watch(const core::Context& ctx) {
    // The wait comes first because Init has already done the first read; a true result from Sleep
    // ends the loop.
    while (!clock_->Sleep(ctx, interval_)) {
        if (auto s = resetFiles(VRID() == kUninitialized); !s)
            sentry::LogErrorAndCaptureException(logger_, "reset files failed", s.error());
    }
}

core::Status Init(const core::Context& ctx, const std::string& serverRecordPath, const std::string& vridPath,
                  const std::string& tokenPath, core::Duration checkInterval, Deps deps) {
    auto env = std::make_shared<Environment>(Paths{serverRecordPath, vridPath, tokenPath}, checkInterval,
                                             std::move(deps));
    {
        // Published before the files are read, so callers may briefly see uninitialized values.
        // Whoever took the earlier pointer keeps the earlier record.
        std::lock_guard lk(instanceMu);
        instanceSlot() = env;
    }
    auto read = env->resetFiles(true);
    // Nothing waits for the task: it ends with the service context.
    std::thread([env, ctx] { env->watch(ctx); }).detach();
    // Returned after the thread has started, so a failed first read does not stop the later ones.
    return read;
}

// The returned pointer shares ownership, so the record outlives a replacement by Init while a
// caller still uses it.
std::shared_ptr<Environment> Instance() {
    std::lock_guard lk(instanceMu);
    return instanceSlot();
}

std::string VRID() { return Instance()->VRID(); }
std::string Token() { return Instance()->Token(); }
std::string ServerID() { return Instance()->ServerID(); }
core::Result<bool> resetVRIDToken() { return Instance()->resetVRIDToken(); }

// Descends into nested joins. Two missing files joined give true, a missing file joined with a
// parse error gives false. An empty join is refused explicitly, as the loop alone would let it
// through as true.
bool allErrorsAreNotExist(const core::Error& err) {
    if (err.IsJoined()) {
        const auto& parts = err.Causes();
        if (parts.empty()) return false;
        for (const auto& p : parts)
            if (!allErrorsAreNotExist(p)) return false;
        return true;
    }
    return core::Is(err, core::ErrNotExist);
}

}  // namespace vq::instr::stat::environment
