// Which process is this one, and is another one still running: what tells a claim left by a
// process that died (a kill -9, a crash, a reboot) from one whose owner is still at work.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vq::helpers {

// A process as it can be recognised later: a pid alone is reused, so the start time goes with
// it; host says where the pid means something (this boot, this pid namespace).
struct ProcessId {
    std::string host;  // "<boot id>/<pid namespace>"
    int64_t pid = 0;
    int64_t start = 0;  // the start time in clock ticks after boot, as the kernel gives it
    bool operator==(const ProcessId&) const = default;
};

enum class ProcessState {
    Running,
    Gone,     // surely not running: another boot, no such pid, or another process under it
    Unknown,  // in a pid namespace this process cannot see into
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual ProcessId Self() const = 0;
    virtual ProcessState State(const ProcessId& p) const = 0;
};

// The host's processes, as /proc shows them.
std::shared_ptr<ProcessTable> SystemProcessTable();

// The start time of a pid as /proc/<pid>/stat gives it; -1 when there is no such process or
// it has ended (a zombie). Exposed for tests.
int64_t ProcStartTime(int64_t pid);

}  // namespace vq::helpers
