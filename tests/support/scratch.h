// Test support: the one scratch directory of the tests (removed with its contents at the end of
// its scope) and the small file readers and writers they use. Header only; no shared state.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vqtest {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vq-test-XXXXXX").string();
        // A test without its folder would only fail later with a misleading message.
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of an entry of the folder; nothing is created.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes an entry of the folder and gives its path.
    std::string write(const std::string& name, const std::string& content) const {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    WriteFile(path, content);
    ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A /bin/sh script; replaced atomically so that a running reader never sees half of it.
inline std::string WriteScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
    std::string tmp = path + ".new";
    WriteFile(tmp, "#!/bin/sh\n" + body, mode);
    std::filesystem::rename(tmp, path);
    return path;
}

// Whether anything (a dangling link too) is at the path.
inline bool Exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// The permission bits of what is at the path, -1 when nothing is.
inline int ModeOf(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace vqtest
