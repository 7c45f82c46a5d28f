// The installation's identity (vrid, its token and the server id), read from the files the
// host's Velskguard agent keeps and re-read when they change. One lock guards each record;
// every accessor and reset may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/gofmt.h"
#include "core/result.h"
#include "helpers/fs.h"
#include "instr/log/log.h"

namespace vq::instr::stat::environment {

// A value that was never read. A file that was read but held nothing gives "" instead.
inline constexpr std::string_view kUninitialized = "uninitialized";
// The re-read period when the configured one is below a second.
inline constexpr std::chrono::seconds kDefaultCheckInterval{1800};

struct Paths {
    std::string serverRecord;
    std::string vrid;
    std::string token;
};

// The outside effects of the identity; both are required.
struct Deps {
    std::shared_ptr<helpers::FileOps> fs;
    std::shared_ptr<core::Clock> clock;
};

// The decoded server record; only its "id" is used.
struct ServerRecord {
    std::string ID{kUninitialized};
};

class Environment {
public:
    // Values start uninitialized; nothing is read here.
    Environment(Paths paths, core::Duration checkInterval, Deps deps);

    std::string VRID();
    // An opaque credential: it goes into the "X-Auth" header and nowhere else.
    std::string Token();
    std::string ServerID();
    core::Duration interval() const { return interval_; }

    // Reads the vrid file, whatever its modification time.
    core::Status resetVRID();
    // Reads the token file when its modification time is later than that of the last read;
    // true when it did. Also called when the statistics server refuses the token.
    core::Result<bool> resetVRIDToken();
    // The same rule for the server record file.
    core::Result<bool> resetServerRecord();
    // Tries every read (the vrid's only when asked); the failures joined in that order.
    core::Status resetFiles(bool readVRID);
    // Re-reads every interval until ctx ends; the vrid only while it is still uninitialized.
    void watch(const core::Context& ctx);

private:
    const core::Duration interval_;
    const Paths paths_;
    const std::shared_ptr<helpers::FileOps> fs_;
    const std::shared_ptr<core::Clock> clock_;
    const log::Logger logger_;

    std::mutex mu_;  // guards the fields below
    std::string vrid_{kUninitialized};
    std::string token_{kUninitialized};
    core::SysTime tokenUpdatedAt_{};
    ServerRecord serverRecord_;
    core::SysTime serverRecordUpdatedAt_{};
};

// Makes a new process-wide record, reads all three files, and starts its watch task with ctx.
// The error joins the failed reads; the service runs on either way, and files that appear later
// are picked up by the watch task.
core::Status Init(const core::Context& ctx, const std::string& serverRecordPath, const std::string& vridPath,
                  const std::string& tokenPath, core::Duration checkInterval, Deps deps);

// The process-wide record: the one Init made, or one that stays uninitialized before that.
std::shared_ptr<Environment> Instance();
std::string VRID();
std::string Token();
std::string ServerID();
core::Result<bool> resetVRIDToken();

// True when err is a missing file, or joins at least one error and every part is one.
bool allErrorsAreNotExist(const core::Error& err);

}  // namespace vq::instr::stat::environment
