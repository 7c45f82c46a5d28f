// Sets the process's time zone for one test scope and puts the previous one back. Not
// thread-safe: the C library's zone is process-wide.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>

class ScopedTZ {
public:
    explicit ScopedTZ(const std::string& zone) : zone_(zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ScopedTZ() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

    // False when the host lacks the zone's data (the C library would silently use UTC).
    bool Available() const {
        struct stat st;
        return zone_ == "UTC" || ::stat(("/usr/share/zoneinfo/" + zone_).c_str(), &st) == 0;
    }

private:
    std::string zone_;
    std::optional<std::string> old_;
};
