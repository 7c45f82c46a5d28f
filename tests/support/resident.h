// Test support: the resident memory of a process read from its smaps, less the mappings that a
// sanitizer keeps beside what the process touched. Any thread may call it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vqtest {

// The shadow (and, under ThreadSanitizer, meta) memory of this build's sanitizer on x86-64: it
// stays resident once written, so it is the sanitizer's growth, not the process's.
struct AddressRange {
    uintptr_t begin = 0, end = 0;
};
inline AddressRange SanitizerShadow() {
#if defined(__SANITIZE_ADDRESS__)
    return {0x7fff8000, 0x10007fff8000};
#elif defined(__SANITIZE_THREAD__)
    return {0x010000000000, 0x400000000000};
#else
    return {};
#endif
}

// The resident bytes of /proc/<pid>/smaps ("self" for this process) less the mappings that
// begin in skip.
inline size_t ResidentBytesOutside(const std::string& pid, AddressRange skip) {
    std::ifstream f("/proc/" + pid + "/smaps");
    size_t kib = 0;
    bool skipped = false;
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("Rss:", 0) == 0) {
            if (!skipped) kib += std::stoul(line.substr(4));
        } else if (auto dash = line.find('-'); dash != std::string::npos && line.find(' ') > dash) {
            uintptr_t at = std::stoull(line.substr(0, dash), nullptr, 16);
            skipped = at >= skip.begin && at < skip.end;
        }
    }
    return kib * 1024;
}

}  // namespace vqtest
