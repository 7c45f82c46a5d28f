// Test support: a SQLite VFS named "vqtest-clock" that passes every call to "unix" but takes
// SQLite's current time ('now', CURRENT_TIMESTAMP, column defaults) from a core::Clock, so the
// database and the code under test read the same fake time. Databases opt in with "vfs=" in
// their URI (ClockVFSOption). Header only; UseClock may be called from any thread.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace vqtest {

class ClockVFS {
public:
    static constexpr const char* kName = "vqtest-clock";

    // Registers the VFS once (not as the default). Without a clock it reads the host's time.
    static void Register() { instance(); }
    // The clock that SQLite's time comes from from now on; nullptr goes back to the host's.
    static void UseClock(std::shared_ptr<vq::core::Clock> clock) {
        auto& s = instance();
        std::lock_guard lk(s.mu);
        s.clock = std::move(clock);
    }

private:
    struct State {
        sqlite3_vfs vfs{};
        sqlite3_vfs* base = nullptr;
        std::mutex mu;
        std::shared_ptr<vq::core::Clock> clock;
    };

    static State& instance() {
        static State* s = [] {
            auto* st = new State;
            st->base = sqlite3_vfs_find("unix");
            st->vfs = *st->base;
            st->vfs.pNext = nullptr;
            st->vfs.zName = kName;
            // pAppData stays the base's: "unix" finds its locking style there.
            st->vfs.xCurrentTime = &currentTime;
            // Version 1 VFSes have no xCurrentTimeInt64; SQLite then uses xCurrentTime.
            if (st->vfs.iVersion >= 2) st->vfs.xCurrentTimeInt64 = &currentTimeInt64;
            sqlite3_vfs_register(&st->vfs, 0);
            return st;
        }();
        return *s;
    }

    // Milliseconds since the Julian epoch, SQLite's own unit for "now".
    static int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
        State* s = &instance();
        std::shared_ptr<vq::core::Clock> clock;
        {
            std::lock_guard lk(s->mu);
            clock = s->clock;
        }
        if (!clock) {
            if (s->base->iVersion >= 2 && s->base->xCurrentTimeInt64) return s->base->xCurrentTimeInt64(s->base, out);
            double jd = 0;
            int rc = s->base->xCurrentTime(s->base, &jd);
            *out = static_cast<sqlite3_int64>(jd * 86400000.0);
            return rc;
        }
        constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000LL;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch()).count();
        *out = kUnixEpochJulianMs + ms;
        return SQLITE_OK;
    }
    static int currentTime(sqlite3_vfs* vfs, double* out) {
        sqlite3_int64 ms = 0;
        int rc = currentTimeInt64(vfs, &ms);
        *out = static_cast<double>(ms) / 86400000.0;
        return rc;
    }
};

// The URI option that opens a database through the clock VFS, registering it first.
inline std::string ClockVFSOption() {
    ClockVFS::Register();
    return std::string("&vfs=") + ClockVFS::kName;
}

}  // namespace vqtest
