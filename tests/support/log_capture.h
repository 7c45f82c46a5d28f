// Test support: sends the process-wide log into a file of a scratch directory (debug level), so a
// test can look for the lines a component wrote. Loggers keep the outputs that were current when
// they were made: install the capture before the component under test is built. Not for use
// from several threads at once; the log itself may be written from any thread.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "instr/log/log.h"
#include "support/scratch.h"

namespace vqtest {

class LogCapture {
public:
    // One capture for the whole test binary, never undone; tests take a Mark() and read Since().
    static LogCapture& Get() {
        static ScratchDir dir;
        static LogCapture c(dir, "debug", false);
        return c;
    }

    // A capture for the life of this object; afterwards the log goes to standard output again.
    explicit LogCapture(const ScratchDir& dir, const std::string& level = "debug") : LogCapture(dir, level, true) {}
    ~LogCapture() {
        if (restore_) vq::instr::log::InitLogger("info", false, {"stdout"});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return ReadFile(path_); }
    // Everything logged from now on; earlier lines are left out.
    size_t Mark() const {
        std::error_code ec;
        auto n = std::filesystem::file_size(path_, ec);
        return ec ? 0 : static_cast<size_t>(n);
    }
    std::string Since(size_t mark) const {
        std::string t = Text();
        return mark < t.size() ? t.substr(mark) : std::string();
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(Text());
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
    LogCapture(const ScratchDir& dir, const std::string& level, bool restore)
        : path_(dir / ("log-" + std::to_string(counter()++) + ".txt")), restore_(restore) {
        vq::instr::log::InitLogger(level, false, {path_});
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string path_;
    bool restore_;
};

}  // namespace vqtest
