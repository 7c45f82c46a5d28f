// Sends the process-wide log to a file for the life of a test binary, so tests can look for
// the lines a component wrote. Install it before the component under test is built: loggers
// keep the outputs that were current when they were made.
#pragma once

#include <filesystem>
#include <string>

#include "instr/log/log.h"
#include "support/proc.h"

namespace vqtest {

class LogCapture {
public:
    static LogCapture& Get() {
        static LogCapture c;
        return c;
    }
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

private:
    LogCapture() {
        path_ = dir_ / "test.log";
        vq::instr::log::InitLogger("debug", false, {path_});
    }
    TempDir dir_;
    std::string path_;
};

}  // namespace vqtest
