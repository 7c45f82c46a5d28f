// The subcommands' bodies; each is called by the command tree after its flags are parsed.
#pragma once

#include <string>

#include "core/result.h"

namespace vq::instr::log {}
namespace vq::models::repo::email {
class ReleaseClaims;
}

namespace vq::cmd {

namespace log = ::vq::instr::log;

[[noreturn]] void runCommand();
void versionCommand();
[[noreturn]] void buildConfigCommand(const std::string& dir, const std::string& name, const std::string& extension);
// Returns the text for "Error: ..." on failure, empty on success.
std::string releaseCommand(bool dryRun);
// Opens and migrates both databases from the Storage settings (run and release). Only the
// service's start-up changes a large file's vacuum mode (serving): `release` runs beside a
// service, which the full pass would hold up (db::OpenOptions).
core::Status openDatabases(bool serving);
// Under `run`, when this process started the API server: removes its unix socket.
void removeAPISocketOnStop();
// Before the process ends (run and release): the last try at the delivered marks of released
// e-mails that failed. What stays unmarked is handed over again by the next process that
// takes the claims over, so its ids are logged and reported.
void markReleasesAtEnd(const models::repo::email::ReleaseClaims& claims);

}  // namespace vq::cmd
