// Test support: runs the built binary as a child process with its own environment and
// captures standard output and standard error, optionally in the background.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace vqtest {

// Handed back by Wait after the child has ended, with everything it wrote to both streams.
struct ProcResult {
    int status = -1;  // exit status, or 128+signal
    std::string out;
    std::string err;
};

// Owns one child process and a thread that empties its two pipes while it runs, so a child that
// writes more than a pipe holds does not block. Wait reaps the child and joins that thread.
class Proc {
public:
    // env entries replace or add variables; a value of nullopt removes the variable.
    Proc(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
         std::string cwd = {}) {
        int o[2], e[2];
        // Close-on-exec shuts the child's original pipe ends at execv. The copies dup2 makes on 1
        // and 2 do not inherit the flag and stay open.
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
            for (auto& [k, v] : env) {
                if (v) setenv(k.c_str(), v->c_str(), 1);
                else unsetenv(k.c_str());
            }
            // A signal mask survives execv, so one blocked in the test's thread would otherwise
            // stay blocked in the child.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // No PATH search is done: the first argument must be the program's path. A failed
            // chdir and a failed execv both end in status 127.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // While the parent held a write end, the reader would never see the end of the pipe and
        // the join in Wait would hang.
        close(o[1]);
        close(e[1]);
        out_ = o[0];
        err_ = e[0];
        reader_ = std::thread([this] { drain(); });
    }
    // Without a Wait the child is killed here, and Wait then joins the reader, which must not be
    // destroyed while joinable.
    ~Proc() {
        if (!waited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    // Call it before Wait: once the child is reaped, its pid may belong to another process.
    void Signal(int sig) { kill(pid_, sig); }
    // Waits up to timeout for the process to end; kills it after that.
    ProcResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        int st = 0;
        if (!WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        waited_ = true;
        // The reader returns when both pipes have ended, so the copies below are complete and need
        // no lock.
        reader_.join();
        ProcResult r;
        // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = out;
        r.err = err;
        return r;
    }
    // Waits until standard output holds the text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return WaitUntil(
            [&] {
                std::lock_guard lk(mu_);
                return out.find(text) != std::string::npos;
            },
            timeout);
    }
    pid_t Pid() const { return pid_; }

    std::string out, err;

private:
    void drain() {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            if (poll(fds, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                // A closed pipe with nothing left may report POLLHUP alone; the read of 0 bytes
                // that follows retires it.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the finished pipe is left out while the
                    // other is still read.
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lk(mu_);
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool waited_ = false;
    std::thread reader_;
    std::mutex mu_;
};

inline ProcResult RunBin(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                      std::string cwd = {}) {
    Proc p(std::move(args), std::move(env), std::move(cwd));
    return p.Wait();
}

}  // namespace vqtest
