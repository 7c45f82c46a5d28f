/*
 * Loads the configuration from the shared start-up flags, writes it to one file in the requested
 * format and ends the process on every path, whether the dump succeeds or not.
 */
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "config/config.h"
#include "core/exit.h"
#include "helpers/fs.h"
#include "instr/log/log.h"

namespace vq::cmd {

namespace {
// dir + "/" + name + "." + extension, cleaned like a path join.
std::string buildConfigFileNameForDump(const std::string& dir, const std::string& name, const std::string& ext) {
    // With the command's defaults, "./quarantine.json" becomes "quarantine.json". An absolute name
    // replaces dir altogether, as joining paths does.
    return (std::filesystem::path(dir) / (name + "." + ext)).lexically_normal().string();
}
}  // namespace

void buildConfigCommand(const std::string& dir, const std::string& name, const std::string& extension) {
    auto& st = startup();
    config::initConfig(st.configFlag, st.envFileFlag);
    // Checked before the path is built and the file is written, so an unsupported extension leaves
    // nothing on disk.
    if (!config::IsSupportedDumpExtension(extension))
        log::PrintFatalAndExit(101, "'{}' is unsupported extension for the config file\n", extension);
    std::string path = buildConfigFileNameForDump(dir, name, extension);
    if (auto s = config::DumpConfig(*helpers::SystemFileOps(), path, extension); !s)
        log::PrintFatalAndExit(111, "fail to dump config to the dir {}: {}", dir, s.error().Message());
    log::PrintInfo("dump to file: {}", path);
    core::Exit(0);
}

}  // namespace vq::cmd
