// The service's one configuration record and its start-up loader. initConfig and checkRequired
// fill the record once, on the command's own thread, before any other thread starts; after that
// the record is only read, from any thread, without a lock.
//
// The layer sets no defaults of its own: a key that the file lacks leaves its field at zero and
// the component that reads the field applies its default. The only exceptions are the two MTA
// defaults that checkRequired writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vq::helpers {
class FileOps;
}

namespace vq::config {

struct LoggerConfig {
    std::string Level;
    bool AddCaller = false;
    std::vector<std::string> OutputPaths;

    bool operator==(const LoggerConfig&) const = default;
};

struct StorageConfig {
    std::string RootDir;
    std::string QuarantineIndexName;
    std::string QuarantineConnSuffix;
    std::string ActivityMonitorIndexName;
    std::string ActivityMonitorConnSuffix;
    int64_t MaxConnections = 0;
    int64_t MaxIdleConnections = 0;

    bool operator==(const StorageConfig&) const = default;
};

struct ServerConfig {
    std::string APIVersion;
    std::string Address;
    std::string SocketAddress;
    std::string RspamdToken;  // secret: never logged
    std::string JWTSecretFile;
    // The connections' limits; zero or less means the server's default.
    std::chrono::nanoseconds HeaderTimeout{0};
    std::chrono::nanoseconds IdleTimeout{0};
    std::chrono::nanoseconds BodyTimeout{0};
    int64_t MaxConnectionsPerPeer = 0;
    int64_t ReservedDescriptors = 0;

    bool operator==(const ServerConfig&) const = default;
};

struct CleanerConfig {
    std::string RootDir;
    double Factor = 0;
    std::chrono::nanoseconds Interval{0};
    int64_t AvgMailSizeBytes = 0;
    int64_t TTLHours = 0;
    int64_t BatchSize = 0;
    std::chrono::nanoseconds OptimizeDBInterval{0};

    bool operator==(const CleanerConfig&) const = default;
};

struct StatConfig {
    std::chrono::nanoseconds PushInterval{0};
    std::string StatServer;
    bool Insecure = false;
    std::string RspamdCtlAddress;
    std::string RspamdSocketAddress;

    bool operator==(const StatConfig&) const = default;
};

struct EnvironmentConfig {
    std::string ServerRecordFile;
    std::string VRIDFile;
    std::string VRIDTokenFile;
    std::string IncomingConfigFile;
    std::chrono::nanoseconds CheckInterval{0};

    bool operator==(const EnvironmentConfig&) const = default;
};

struct SentryConfig {
    bool Enabled = false;
    std::string Dsn;  // secret: never logged
    bool Debug = false;
    std::string Environment;

    bool operator==(const SentryConfig&) const = default;
};

struct NotificationsConfig {
    bool Enabled = false;
    std::string SocketPath;
    std::string ScriptPath;
    std::chrono::nanoseconds Interval{0};

    bool operator==(const NotificationsConfig&) const = default;
};

struct BraskNodeConfig {
    std::string Url;
    std::string Token;  // secret: never logged

    bool operator==(const BraskNodeConfig&) const = default;
};

struct EximMTA {
    std::string Binary;

    bool operator==(const EximMTA&) const = default;
};

struct PostfixMTA {
    std::string ReinjectSocket;

    bool operator==(const PostfixMTA&) const = default;
};

struct MTAConfig {
    std::string Type;
    std::chrono::nanoseconds Timeout{0};
    EximMTA Exim;
    PostfixMTA Postfix;

    bool operator==(const MTAConfig&) const = default;
};

struct TessarinConfig {
    std::vector<std::string> Plugins;

    bool operator==(const TessarinConfig&) const = default;
};

struct SenderObjectConfig {
    bool CacheEnabled = false;

    bool operator==(const SenderObjectConfig&) const = default;
};

struct RuntimeConfig {
    bool UseHttpPprof = false;
    bool UseRouterCache = false;

    bool operator==(const RuntimeConfig&) const = default;
};

// Section and field names are part of the file format: the key of a field is the section name
// and the field name joined by ".", compared without regard to case (mta.exim.binary).
struct QuarantineConfig {
    LoggerConfig Logger;
    StorageConfig Storage;
    ServerConfig Server;
    CleanerConfig Cleaner;
    StatConfig Stat;
    EnvironmentConfig Environment;
    SentryConfig Sentry;
    NotificationsConfig Notifications;
    BraskNodeConfig BraskNode;
    MTAConfig MTA;
    TessarinConfig Tessarin;
    SenderObjectConfig SenderObject;
    RuntimeConfig Runtime;

    bool operator==(const QuarantineConfig&) const = default;
};

// The process-wide record, created zero on the first call (thread-safe) and the same ever after.
QuarantineConfig& Instance();

// Loads the env file (variables already set in the process win), reads the configuration file
// named by configFlag in the format of its extension, applies the environment overrides to the
// keys that the file holds, decodes the record and runs checkRequired. Returns only when the
// configuration is usable; otherwise prints a "[FATAL]: " line and ends the process with code
// 1 (no config flag), 2 (env file unreadable), 11 (config file unreadable or malformed) or
// 12 (a value that cannot be decoded).
void initConfig(const std::string& configFlag, const std::string& envFileFlag);

// Validates the record, logging one error line per failed rule, and writes the MTA defaults
// ("exim", 10 s). Ends the process with status 1 after the fatal line
// "wrong config, see error(s) above" when any rule failed.
void checkRequired();

// The extensions that DumpConfig writes: "yaml", "yml", "json", "env" (compared exactly).
bool IsSupportedDumpExtension(std::string_view extension);

// Writes the effective settings that initConfig read (the file's keys in lower case, with the
// environment overrides applied; no defaults) to path in the format of the extension. The file
// is created with mode 0600, truncated when it exists, never followed through a symbolic link,
// and synced to disk, through fs.
core::Status DumpConfig(helpers::FileOps& fs, const std::string& path, std::string_view extension);

}  // namespace vq::config
