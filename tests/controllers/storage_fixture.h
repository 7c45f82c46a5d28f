// The set-up every controller test starts from: a scratch folder whose "storage" is the storage
// root, the databases started in it (or in the root), and the process-wide log capture with a
// mark at the start of the test. One test thread; the log may be written from any thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "brask/protocol/stream_fixture.h"
#include "controllers/email_controller.h"
#include "db/dbutil.h"
#include "helpers/paths.h"
#include "support/log_capture.h"
#include "support/result_text.h"
#include "support/scratch.h"

namespace ctl_fixture {

namespace ctl = vq::controllers;
namespace dbt = vq::db::testing;
using brask_test::C;
using dbt::kEmailTables;
using vq::models::repo::email::Email;
using vq::models::repo::email::SearchParams;
using vqtest::Msg;

// Sets a umask for the scope of a test.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

class StorageTest : public ::testing::Test {
protected:
    // Marks the log and starts the databases in dbRoot.
    void Start(const std::string& dbRoot) {
        log = &vqtest::LogCapture::Get();
        mark = log->Mark();
        ASSERT_TRUE(svc.Init(dbRoot)) << "database init";
    }

    std::string filePath(const std::string& id) { return *vq::helpers::BuildFilePath(root, id); }
    std::string logSince() const { return log->Since(mark); }
    // Log lines (since the mark) holding every one of the given texts.
    std::vector<std::string> logLines(std::initializer_list<std::string> parts) const {
        std::vector<std::string> out;
        std::istringstream in(logSince());
        for (std::string l; std::getline(in, l);) {
            bool all = true;
            for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
            if (all) out.push_back(l);
        }
        return out;
    }

    vqtest::ScratchDir dir;  // destroyed last
    dbt::Service svc;
    // Known before SetUp runs, so that members built from it can be declared beside it.
    std::string root = dir / "storage";
    vqtest::LogCapture* log = nullptr;
    size_t mark = 0;
};

}  // namespace ctl_fixture
