// Where the real test peers live and small helpers to prepare their scratch folders. The
// unpacked packages and caches sit under <build>/peers, which `make deps` fills.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace vqtest {

// The build tree: the folder of the service binary the tests are built with.
inline std::string BuildDir() { return std::filesystem::path(VQ_BINARY).parent_path().string(); }
inline std::string PeersDir() { return BuildDir() + "/peers"; }

// Gives the path to a system user and its primary group; false when the user does not exist.
inline bool ChownToUser(const std::string& path, const std::string& user) {
    passwd* pw = ::getpwnam(user.c_str());
    return pw && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

inline bool UserExists(const std::string& user) { return ::getpwnam(user.c_str()) != nullptr; }

// Regular files directly inside dir, in no order; none when it does not exist.
inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
}

}  // namespace vqtest
