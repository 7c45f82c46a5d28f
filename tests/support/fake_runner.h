// Test support: a process runner that starts nothing. It records every command (with a copy of
// its standard input and the context's deadline) and answers the scripted result: exit status
// 0 unless a test set another. Every member may be called from any thread. Header only.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "helpers/exec.h"
#include "support/switch.h"

namespace vqtest {

class FakeRunner : public vq::helpers::CommandRunner {
public:
    // One run as the double saw it. cmd.stdinData views the double's own copy of the input, so
    // it stays readable after the caller's buffer is gone (as long as the double lives).
    struct Call {
        vq::helpers::Command cmd;
        std::optional<vq::core::SteadyClock::time_point> deadline;
    };

    FakeRunner() { result_.exitCode = 0; }

    // Every run passes through it: Hold() keeps a run from answering until Release(); a failure
    // set on it is a program that could not be started (exit code -1, the error as given);
    // a throw set on it escapes Run.
    Switch gate;

    vq::helpers::CommandResult Run(const vq::core::Context& ctx, const vq::helpers::Command& cmd) override {
        {
            std::lock_guard lk(mu_);
            Call c{cmd, ctx.Deadline()};
            if (cmd.stdinData) {
                stdins_.emplace_back(*cmd.stdinData);
                c.cmd.stdinData = stdins_.back();
            }
            calls_.push_back(std::move(c));
        }
        gate.Enter();
        if (auto st = gate.Outcome(); !st) {
            vq::helpers::CommandResult r;
            r.err = st.error();
            return r;
        }
        std::lock_guard lk(mu_);
        return result_;
    }

    // What every later run answers.
    void Answer(vq::helpers::CommandResult r) {
        std::lock_guard lk(mu_);
        result_ = std::move(r);
    }
    // A clean exit with this output.
    void Output(std::string stdoutText, std::string stderrText = "") {
        vq::helpers::CommandResult r;
        r.exitCode = 0;
        r.stdoutText = std::move(stdoutText);
        r.stderrText = std::move(stderrText);
        Answer(std::move(r));
    }
    // The program ends with this exit status: "exit status <code>", as the real runner says it.
    void ExitWith(int code, std::string stderrText = "", std::string stdoutText = "") {
        vq::helpers::CommandResult r;
        r.exitCode = code;
        r.err = vq::core::Error::New("exit status " + std::to_string(code));
        r.stdoutText = std::move(stdoutText);
        r.stderrText = std::move(stderrText);
        Answer(std::move(r));
    }
    // The program could not be started (or its exit status was lost): err as the real runner
    // gives it, such as "fork/exec <path>: <reason>".
    void FailWith(vq::core::Error err) { gate.FailWith(std::move(err)); }
    // The program was killed at its time limit or by the context's end.
    void Killed(std::string stderrText = "", std::string stdoutText = "") {
        vq::helpers::CommandResult r;
        r.exitCode = -1;
        r.err = vq::core::Error::New("signal: killed");
        r.stdoutText = std::move(stdoutText);
        r.stderrText = std::move(stderrText);
        Answer(std::move(r));
    }

    std::vector<Call> Calls() const {
        std::lock_guard lk(mu_);
        return {calls_.begin(), calls_.end()};
    }

private:
    mutable std::mutex mu_;
    vq::helpers::CommandResult result_;
    std::vector<Call> calls_;
    // A deque: earlier copies stay where they are while later ones are added.
    std::deque<std::string> stdins_;
};

}  // namespace vqtest
