/*
 * Identifies processes through /proc so that a recorded one can be looked up later. The table
 * reads the boot id, the pid namespace and its own start time once, when it is built, and Self
 * hands out that record. State compares another record with it from the widest scope to the
 * narrowest: boot, namespace, then pid with start time, which is read afresh at each call.
 */
#include "helpers/processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vq::helpers {

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string bootId() {
    std::string s = readAll("/proc/sys/kernel/random/boot_id");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string pidNamespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) != 0) return {};
    return std::to_string(static_cast<uint64_t>(st.st_ino));
}

class systemProcessTable : public ProcessTable {
public:
    systemProcessTable() : boot_(bootId()), ns_(pidNamespace()) {
        self_.host = boot_ + "/" + ns_;
        self_.pid = ::getpid();
        self_.start = ProcStartTime(self_.pid);
    }
    ProcessId Self() const override { return self_; }
    ProcessState State(const ProcessId& p) const override {
        size_t slash = p.host.find('/');
        std::string boot = p.host.substr(0, slash);
        std::string ns = slash == std::string::npos ? std::string() : p.host.substr(slash + 1);
        // Without our own boot id nothing can be told apart.
        if (boot_.empty() || ns_.empty()) return ProcessState::Unknown;
        // Boot goes before namespace: a reboot ended every process of the earlier boot, whatever
        // its namespace.
        if (boot != boot_) return ProcessState::Gone;
        if (ns != ns_) return ProcessState::Unknown;
        int64_t start = ProcStartTime(p.pid);
        // Without the test for -1, a record whose start is -1 would match a failed lookup and
        // count as Running. A reused pid shows another start time and gives Gone.
        return start >= 0 && start == p.start ? ProcessState::Running : ProcessState::Gone;
    }

private:
    std::string boot_, ns_;
    ProcessId self_;
};

}  // namespace

int64_t ProcStartTime(int64_t pid) {
    if (pid <= 0) return -1;
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the fields are
    // counted from the last ')'; the state is the third field, the start time the 22nd.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    // Counting starts at 3 because pid and comm lie before the cut: in "7 (a) b) S 1" the first
    // field read is "S".
    for (int n = 3; in >> field; ++n) {
        if (n == 3 && (field == "Z" || field == "X" || field == "x")) return -1;
        if (n == 22) {
            try {
                return std::stoll(field);
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

std::shared_ptr<ProcessTable> SystemProcessTable() {
    static const auto table = std::make_shared<systemProcessTable>();
    return table;
}

}  // namespace vq::helpers
