// The real Exim from the unpacked package, for every test that delivers through it:
// local maildirs for a few users under a scratch folder, messages queued on hand-over and
// delivered by a queue run of the test (the unpacked program cannot re-exec itself from its
// packaged path for the delivery). `wrapper` is the program to configure as mta.exim.binary.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peers/peers.h"
#include "support/proc.h"
#include "support/scratch.h"

namespace vqtest {

class EximPeer {
public:
    // Prepares dir (created when missing); ok() tells whether the peer can run.
    explicit EximPeer(const std::string& dir) : X(dir) {
        exim = vqtest::PeersDir() + "/exim/root/usr/sbin/exim4";
        if (!std::filesystem::exists(exim)) {
            error = "Exim peer missing at " + exim + ": run `make deps`";
            return;
        }
        if (!vqtest::UserExists("Debian-exim")) {
            error = "user Debian-exim missing: run `make deps`";
            return;
        }
        std::filesystem::create_directories(X);
        for (auto p = std::filesystem::path(X); p != p.root_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), st.st_mode | 0755);
            if (p.string() == std::filesystem::temp_directory_path().string()) break;
        }
        for (auto d : {"spool", "log", "maildir"}) {
            std::filesystem::create_directory(X + "/" + d);
            vqtest::ChownToUser(X + "/" + d, "mail");
        }
        std::string conf = R"(primary_hostname = mta.test
qualify_domain = test.example
domainlist local_domains = test.example : example.net
exim_user = mail
exim_group = mail
spool_directory = X/spool
log_file_path = X/log/%slog
keep_environment =
trusted_users = root
queue_only = true
begin routers
local_maildir:
  driver = accept
  domains = +local_domains
  local_parts = bob : alice : carol : quarantine
  transport = to_maildir
begin transports
to_maildir:
  driver = appendfile
  directory = X/maildir/${local_part_data}/
  maildir_format
  create_directory
  envelope_to_add
  return_path_add
  user = mail
  group = mail
begin retry
*   *   F,1m,1m
)";
        // One pass: the scratch folder's own name may hold "X/".
        for (size_t p = 0; (p = conf.find("X/", p)) != std::string::npos; p += X.size()) conf.replace(p, 1, X);
        vqtest::WriteFile(X + "/exim.conf", conf);
        wrapper = X + "/exim";
        // The wrapper adds the test's configuration and records the arguments it was given.
        vqtest::WriteFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + X + "/argv\nexec " + exim + " -C " + X +
                                       "/exim.conf \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
    }

    bool ok() const { return error.empty(); }

    void deliverQueue() {
        auto r = vqtest::RunBin({exim, "-C", X + "/exim.conf", "-qff"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The messages delivered to a local user, in no order.
    std::vector<std::string> mailbox(const std::string& user) {
        std::vector<std::string> out;
        for (const auto& f : vqtest::FilesIn(X + "/maildir/" + user + "/new")) out.push_back(vqtest::ReadFile(f));
        return out;
    }

    std::string X, exim, wrapper, error;
};

}  // namespace vqtest
