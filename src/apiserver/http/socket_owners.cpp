#include "apiserver/http/socket_owners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vq::apiserver::http {

namespace {

// One end as the diagnostics request spells it: the family the socket was made in, its port in
// network order and its address in the request's four words.
struct end {
    int family = 0;
    uint16_t port = 0;
    uint32_t addr[4] = {0, 0, 0, 0};
};

std::optional<end> endOf(const sockaddr_storage& ss) {
    end e;
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        e.family = AF_INET;
        e.port = in.sin_port;
        std::memcpy(e.addr, &in.sin_addr, 4);
        return e;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        e.port = in6.sin6_port;
        // A dual-stack listener sees an IPv4 client as a mapped address; the client's own socket
        // is an IPv4 one, and the kernel finds it under that family.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            e.family = AF_INET;
            std::memcpy(e.addr, &in6.sin6_addr.s6_addr[12], 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.addr, &in6.sin6_addr, 16);
        }
        return e;
    }
    return std::nullopt;
}

// The kernel's TCP states of sockets that carry no owner.
constexpr unsigned kTimeWait = 6, kNewSynRecv = 12;

class kernelDiag final : public SockDiag {
public:
    std::optional<std::string> Ask(std::string_view request) override {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return std::nullopt;
        auto answer = exchange(fd, request);
        ::close(fd);
        return answer;
    }

private:
    static std::optional<std::string> exchange(int fd, std::string_view request) {
        // The kernel answers at once; the bound only keeps a wedged one from holding the accept.
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return std::nullopt;
        std::string buf(8192, '\0');
        ssize_t n;
        do n = ::recv(fd, buf.data(), buf.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
};

class diagOwners final : public SocketOwners {
public:
    explicit diagOwners(std::shared_ptr<SockDiag> diag) : diag_(std::move(diag)) {}

    std::optional<uint32_t> PeerUid(const sockaddr_storage& local, const sockaddr_storage& remote) override {
        auto server = endOf(local), client = endOf(remote);
        if (!server || !client || server->family != client->family) return std::nullopt;
        auto answer = diag_->Ask(request(*client, *server));
        if (!answer) return std::nullopt;
        return ownerIn(*answer, *client, *server);
    }

private:
    // The client's socket: its own end is the source, the server's the destination.
    static std::string request(const end& client, const end& server) {
        struct {
            nlmsghdr nlh;
            inet_diag_req_v2 req;
        } msg{};
        msg.nlh.nlmsg_len = sizeof msg;
        msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.nlh.nlmsg_flags = NLM_F_REQUEST;
        msg.nlh.nlmsg_seq = 1;
        msg.req.sdiag_family = static_cast<uint8_t>(client.family);
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = ~((1u << kTimeWait) | (1u << kNewSynRecv));
        msg.req.id.idiag_sport = client.port;
        msg.req.id.idiag_dport = server.port;
        std::memcpy(msg.req.id.idiag_src, client.addr, sizeof client.addr);
        std::memcpy(msg.req.id.idiag_dst, server.addr, sizeof server.addr);
        msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        return std::string(reinterpret_cast<const char*>(&msg), sizeof msg);
    }

    static std::optional<uint32_t> ownerIn(const std::string& answer, const end& client, const end& server) {
        // The messages are read in place: copied into storage aligned as the kernel's buffer is.
        alignas(nlmsghdr) char buf[8192];
        const size_t size = std::min(answer.size(), sizeof buf);
        std::memcpy(buf, answer.data(), size);
        auto left = static_cast<unsigned>(size);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
            const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Only the socket asked for: its ends must be the ones given.
            if (m->id.idiag_sport != client.port || m->id.idiag_dport != server.port) continue;
            // An exact lookup ignores the state mask, and a closed socket lingers as a record
            // without an owner, reported as uid 0: only a live connection names its owner.
            if (m->idiag_state != TCP_ESTABLISHED) return std::nullopt;
            return m->idiag_uid;
        }
        return std::nullopt;
    }

    std::shared_ptr<SockDiag> diag_;
};

}  // namespace

std::shared_ptr<SockDiag> KernelSockDiag() { return std::make_shared<kernelDiag>(); }

std::shared_ptr<SocketOwners> NewSocketOwners(std::shared_ptr<SockDiag> diag) {
    return std::make_shared<diagOwners>(std::move(diag));
}

std::shared_ptr<SocketOwners> KernelSocketOwners() {
    static auto owners = NewSocketOwners(KernelSockDiag());
    return owners;
}

bool IsLoopback(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
    if (addr.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
    }
    return false;
}

}  // namespace vq::apiserver::http
