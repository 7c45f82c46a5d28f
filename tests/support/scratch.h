// Test support: a scratch directory removed at the end, small file writers, and a capture of
// the process-wide logger into a file of that directory. Header only (no test binary here).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "instr/log/log.h"

namespace vq::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vq-test-XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        if (p) path_ = p;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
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

// Sends the process-wide log into a file (debug level) for the life of this object.
class LogCapture {
public:
    explicit LogCapture(const ScratchDir& dir, const std::string& level = "debug")
        : path_(dir.file("log-" + std::to_string(counter()++) + ".txt")) {
        instr::log::InitLogger(level, false, {path_});
    }
    ~LogCapture() { instr::log::InitLogger("info", false, {"stdout"}); }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(path_));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Lines whose message (third TAB-separated column) is exactly `msg`.
    std::vector<std::string> WithMessage(const std::string& msg) const {
        std::vector<std::string> out;
        for (const auto& l : Lines()) {
            std::vector<std::string> cols;
            std::istringstream in(l);
            for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
            if (cols.size() >= 3 && cols[2] == msg) out.push_back(l);
        }
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string path_;
};

}  // namespace vq::testing
