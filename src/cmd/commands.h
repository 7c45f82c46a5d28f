// The subcommands' bodies; each is called by the command tree after its flags are parsed.
#pragma once

#include <string>

#include "core/result.h"

namespace vq::instr::log {}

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

}  // namespace vq::cmd
