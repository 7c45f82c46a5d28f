// A scripted SMTP server on a unix socket for the client's tests: each reply can be set,
// withheld (silence until the client gives up) or replaced by closing the connection. It
// records the command lines and the raw data section it received.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/socket_server.h"
#include "support/recorder.h"

namespace vqtest {

struct SmtpScript {
    static constexpr const char* kSilence = "<silence>";  // no reply; wait for the client to leave
    static constexpr const char* kClose = "<close>";      // close the connection instead

    std::string greeting = "220 fake.test ESMTP\r\n";
    std::string ehlo = "250-fake.test\r\n250-PIPELINING\r\n250-8bitmime\r\n250 SMTPUTF8\r\n";
    std::string helo = "250 fake.test\r\n";
    std::string mail = "250 2.1.0 Ok\r\n";
    std::map<std::string, std::string> rcpt;  // by address; others get 250
    std::string data = "354 End data with <CR><LF>.<CR><LF>\r\n";
    bool stopReadingAfterData = false;        // after the 354: read nothing more
    std::string endData = "250 2.0.0 Ok: queued as 1234\r\n";
    std::string quit = "221 2.0.0 Bye\r\n";
};

class SmtpScriptServer {
public:
    SmtpScriptServer(std::string path, SmtpScript script)
        : script_(std::move(script)), server_(std::move(path), [this](int fd) { serve(fd); }) {}

    const std::string& path() const { return server_.path(); }
    int accepted() const { return server_.accepted(); }
    std::vector<std::string> commands() const { return commands_.All(); }
    std::string data() const {
        std::lock_guard lk(mu_);
        return data_;
    }
    // Descriptors the client's process held open without close-on-exec during the talk.
    std::set<int> inheritableDuringTalk() const {
        std::lock_guard lk(mu_);
        return inheritable_;
    }

private:
    // false: the connection is over.
    bool reply(int fd, const std::string& r) {
        if (r == SmtpScript::kClose) return false;
        if (r == SmtpScript::kSilence) {
            char c;
            while (::recv(fd, &c, 1, 0) > 0) {
            }
            return false;
        }
        return SendAll(fd, r);
    }
    void serve(int fd) {
        {
            std::lock_guard lk(mu_);
            inheritable_ = InheritableFds();
        }
        if (!reply(fd, script_.greeting)) return;
        std::string buf, line;
        while (RecvLine(fd, buf, line)) {
            std::string cmd = line.substr(0, line.find_last_not_of("\r\n") + 1);
            commands_.Add(cmd);
            std::string verb = cmd.substr(0, 4);
            for (auto& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::string r = "500 5.5.2 unknown command\r\n";
            if (verb == "EHLO") r = script_.ehlo;
            else if (verb == "HELO") r = script_.helo;
            else if (verb == "MAIL") r = script_.mail;
            else if (verb == "RCPT") {
                auto lt = cmd.find('<'), gt = cmd.find('>');
                std::string addr = lt != std::string::npos && gt != std::string::npos ? cmd.substr(lt + 1, gt - lt - 1) : "";
                auto it = script_.rcpt.find(addr);
                r = it != script_.rcpt.end() ? it->second : "250 2.1.5 Ok\r\n";
            } else if (verb == "QUIT") {
                reply(fd, script_.quit);
                return;
            } else if (verb == "DATA") {
                if (!reply(fd, script_.data)) return;
                if (script_.data[0] != '3') continue;
                if (script_.stopReadingAfterData) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    return;
                }
                std::string raw;
                while (RecvLine(fd, buf, line)) {
                    if (line == ".\r\n") break;
                    raw += line;
                }
                {
                    std::lock_guard lk(mu_);
                    data_ = raw;
                }
                r = script_.endData;
            }
            if (!reply(fd, r)) return;
        }
    }

    SmtpScript script_;
    mutable std::mutex mu_;
    Recorder<std::string> commands_;
    std::string data_;
    std::set<int> inheritable_;
    SocketServer server_;  // last: its threads stop before the members above go
};

}  // namespace vqtest
