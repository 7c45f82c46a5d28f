// Ends the children of this process with it, however it ends (exit, crash, kill -9). A
// watcher process, forked once, holds one end of a socket whose other end only this process
// holds; when this process is gone the socket reads end of file, and the watcher kills the
// process group of every child still under watch before it leaves. Nothing here depends on
// the thread that started a child or the watcher, so a thread that ends ends no child.
// The watcher also keeps the write end of a child's standard input open until this process has
// written all of it: a child cut short by this process's end is killed before it can read the
// end of a message that never came whole. Every operation may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/result.h"

namespace vq::helpers {

class ChildGuard {
public:
    // The one guard of this process; a forked copy of the process gets a watcher of its own.
    static ChildGuard& Instance();

    // Starts the watcher now rather than at the first child. Called early at start-up, when
    // the process is small: the watcher is a copy of it that never execs, and the pages that
    // the process rewrites later are its own, not shared with a copy taken before.
    core::Status Start();

    // Puts the group of pid (a child that leads its own group) under watch. inputFd, the write
    // end of the child's standard input or -1, is held by the watcher until InputWritten; the
    // caller keeps it open until then. The token names the child in the calls below.
    core::Result<uint64_t> Watch(pid_t pid, int inputFd);
    // The caller has written all of the child's input and is about to close its own end.
    void InputWritten(uint64_t token);
    // The child has ended (or was killed) and is not yet reaped: its group is no longer watched.
    void Done(uint64_t token);

    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

private:
    ChildGuard() = default;
    struct State;
    State* state_ = nullptr;
};

}  // namespace vq::helpers
