#include "apiserver/http/hangup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vq::apiserver::http {

void HangupWatcher::Entry::Arm(core::CancelFunc c) {
    std::lock_guard lk(mu);
    if (hungUp) {
        c();
        return;
    }
    cancel = std::move(c);
}

void HangupWatcher::Entry::Disarm() {
    std::lock_guard lk(mu);
    cancel = nullptr;
}

HangupWatcher::HangupWatcher() : ep_(::epoll_create1(EPOLL_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HangupWatcher::~HangupWatcher() {
    if (ep_ >= 0) ::close(ep_);
    if (stop_ >= 0) ::close(stop_);
}

std::shared_ptr<HangupWatcher> HangupWatcher::Start() {
    auto w = std::shared_ptr<HangupWatcher>(new HangupWatcher);
    if (w->ep_ < 0 || w->stop_ < 0) return nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(w->ep_, EPOLL_CTL_ADD, w->stop_, &ev);
    try {
        std::thread([w] { w->loop(); }).detach();
    } catch (...) {
        return nullptr;
    }
    return w;
}

std::shared_ptr<HangupWatcher::Entry> HangupWatcher::Register(int fd) {
    auto e = std::make_shared<Entry>();
    e->fd = fd;
    std::lock_guard lk(mu_);
    epoll_event ev{};
    // Edge-triggered on the peer's close only: arriving data never wakes the watcher.
    ev.events = EPOLLRDHUP | EPOLLET;
    // Tagged by a key, not the entry's address: an event that raced with Unregister must not
    // reach a later entry that happens to live at the same address.
    e->key = ++nextKey_;
    ev.data.u64 = e->key;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
    live_[e->key] = e;
    return e;
}

void HangupWatcher::Unregister(const std::shared_ptr<Entry>& e) {
    if (!e) return;
    std::lock_guard lk(mu_);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, e->fd, nullptr);
    live_.erase(e->key);
}

void HangupWatcher::Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
}

void HangupWatcher::loop() {
    epoll_event evs[64];
    for (;;) {
        int n = ::epoll_wait(ep_, evs, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 == 0) return;
            std::shared_ptr<Entry> e;
            {
                // Only entries still registered: an event may race with Unregister.
                std::lock_guard lk(mu_);
                auto it = live_.find(evs[i].data.u64);
                if (it == live_.end()) continue;
                e = it->second;
            }
            // Bytes of a pipelined request are no hang-up: the client still listens.
            int pending = 0;
            if (!(evs[i].events & (EPOLLHUP | EPOLLERR)) && ::ioctl(e->fd, FIONREAD, &pending) == 0 && pending > 0)
                continue;
            core::CancelFunc cancel;
            {
                std::lock_guard lk(e->mu);
                e->hungUp = true;
                cancel = e->cancel;
            }
            if (cancel) cancel();
        }
    }
}

}  // namespace vq::apiserver::http
