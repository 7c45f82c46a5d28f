// One API process per storage root, through the built binary: a second `run` during the first
// one's long start after an upgrade, two starts at the same moment, a start during the old
// service's drain, a start after a kill -9, `release` and an aggregation-only process beside a
// serving service, the roots whose lock cannot be taken, and the partial copies that a kill -9
// leaves when the spool and the store lie on different file systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/support.h"
#include "brask/protocol/stream_fixture.h"
#include "db/backup.h"
#include "db/dbutil.h"
#include "models/repo/email/repo.h"
#include "support/held_write_lock.h"
#include "support/proc.h"
#include "support/scratch.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
namespace dbt = vq::db::testing;
namespace fsys = std::filesystem;

namespace {

const std::string kBin = VQ_BINARY;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlack = 3;
#else
constexpr int kSlack = 1;
#endif

// The options of the index's write connection, with a busy time-out long enough for a test to
// hold the index's write lock for seconds without failing the service's writes.
const std::string kPatientQuarantineConn =
    "?mode=rwc&_journal_mode=WAL&_synchronous=2&_txlock=immediate&_busy_timeout=20000&_foreign_keys=true";

const std::string kLockName = "ve-quarantine.lock";

// The lines a start that found its storage root taken writes, and the lines of a start that
// touched what a running service uses.
const std::string kRootTaken = "\tFATAL\ta service is running on the storage root, not starting\t";
const std::string kAddressesTaken = "\tFATAL\tthe API's addresses are in use, not starting\t";
const std::vector<std::string> kTouched = {"\tinit db\t", "backing up db files", "EmailController initialized",
                                           "socket file already exist", "starting server"};

// A root below a scratch directory and configurations of services on it, each with a log of
// its own. Every configuration has the same storage, spool and socket.
class Site {
public:
    explicit Site(std::string storageLines = "", std::string cleanerInterval = "1h")
        : storageLines_(std::move(storageLines)), cleanerInterval_(std::move(cleanerInterval)) {
        cfg.dir = d;
        fsys::create_directories(d + "/run");
    }

    // Writes d/<name>.yaml, logging to d/<name>.log, and gives its path.
    std::string Config(const std::string& name) const {
        std::string text = vqtest::ReadFile(cfg.Write());
        replace(text, d + "/service.log", Log(name));
        replace(text, "  activitymonitorindexname: am.db\n", "  activitymonitorindexname: am.db\n" + storageLines_);
        replace(text, "  interval: 1h\n", "  interval: " + cleanerInterval_ + "\n  factor: 0.9\n");
        const std::string path = d + "/" + name + ".yaml";
        vqtest::WriteFile(path, text);
        return path;
    }
    std::string Log(const std::string& name) const { return d + "/" + name + ".log"; }
    std::string LogText(const std::string& name) const { return vqtest::ReadFile(Log(name)); }
    std::string Root() const { return d + "/storage"; }
    std::string LockFile() const { return Root() + "/" + kLockName; }
    std::string Socket() const { return cfg.Socket(); }

    // `run` on the configuration `name`, with the processes given; prefix goes before the
    // binary's own arguments (a wrapper that runs it).
    std::unique_ptr<vqtest::Proc> Start(const std::string& name, const std::string& processes = "apiServer",
                                        const std::vector<std::string>& prefix = {}) const {
        std::vector<std::string> args = prefix;
        for (const std::string& a : {kBin, std::string("run"), std::string("--config"), Config(name)}) args.push_back(a);
        return std::make_unique<vqtest::Proc>(args, std::map<std::string, std::optional<std::string>>{
                                                        {"TQ_PROCESSES_TO_RUN", processes}});
    }

    bool Serves() const {
        return apitest::roundTrip(apitest::dialUnix(Socket()), apitest::request("GET", "/health")).status == 200;
    }
    bool WaitServes(std::chrono::milliseconds timeout = 30s) const {
        return vqtest::WaitUntil([&] { return Serves(); }, timeout);
    }

    // One save of a message of alice with the given subject and a body of `size` bytes.
    int Save(const std::string& subject, size_t size = 2048) const {
        const std::string body = brask_test::pack(
            2, {{'U', "alice"},
                {'r', "bob@example.net"},
                {'t', subject},
                {'e', "Subject: " + subject + "\r\n\r\n" + std::string(size, 'x') + "\r\n"}});
        return apitest::roundTrip(apitest::dialUnix(Socket()),
                                  apitest::request("POST", "/quarantine/api/v1/emails",
                                                   {"Authorization: Bearer " + std::string(apitest::kFilterToken),
                                                    "Content-Type: application/octet-stream"},
                                                   body))
            .status;
    }
    // The status of a read of the e-mail, as the administrator.
    int Read(const std::string& id) const {
        return apitest::roundTrip(apitest::dialUnix(Socket()),
                                  apitest::request("GET", "/quarantine/api/v1/accounts/root/emails/" + id))
            .status;
    }
    // The indexed e-mails, id by subject.
    std::map<std::string, std::string> Index(const std::string& root = "") const {
        auto db = dbt::OpenFile((root.empty() ? Root() : root) + "/quarantine.db", "?mode=ro");
        std::map<std::string, std::string> out;
        if (!db) {
            ADD_FAILURE() << "no index";
            return out;
        }
        for (const auto& row : dbt::Column(*db, "SELECT subject || char(9) || email_id FROM eh")) {
            const size_t tab = row.find('\t');
            out[row.substr(0, tab)] = row.substr(tab + 1);
        }
        return out;
    }

    vqtest::ScratchDir dir;
    const std::string d = dir.path();
    apitest::ServiceConfig cfg;

private:
    static void replace(std::string& text, const std::string& what, const std::string& with) {
        const size_t at = text.find(what);
        ASSERT_NE(at, std::string::npos) << what;
        text.replace(at, what.size(), with);
    }
    std::string storageLines_;
    std::string cleanerInterval_;
};

// Whether the process has ended (a zombie not yet waited for counts as ended).
bool ended(pid_t pid) {
    const std::string stat = vqtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Message files of the store under root: <root>/ab/cd/<id>.
std::set<std::string> storedFiles(const std::string& root) {
    std::set<std::string> ids;
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(root, ec); !ec && it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (vq::models::repo::email::IsUUIDText(name)) ids.insert(name);
    }
    return ids;
}

// Files named like a copy in progress ("emailctrl...") in the store's leaf folders.
std::vector<std::string> copiesInStore(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& l1 : fsys::directory_iterator(root, ec)) {
        if (l1.path().filename().string().size() != 2 || !l1.is_directory()) continue;
        for (const auto& l2 : fsys::directory_iterator(l1.path(), ec)) {
            if (!l2.is_directory()) continue;
            for (const auto& f : fsys::directory_iterator(l2.path(), ec))
                if (f.path().filename().string().rfind("emailctrl", 0) == 0) out.push_back(f.path());
        }
    }
    return out;
}

std::optional<ino_t> inodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// The arguments that run a command with a private mount of `data` on `at` (the storage root then
// is a file system of its own), or empty when this host lets no test make mounts.
std::vector<std::string> withBindMount(const std::string& data, const std::string& at, bool readOnly = false) {
    std::string script = "mount --bind \"$0\" \"$1\" || exit 97; ";
    if (readOnly) script += "mount -o remount,bind,ro \"$1\" || exit 97; ";
    script += "shift; exec \"$@\"";
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, data, at};
}
bool mountsWork(const std::string& scratch) {
    fsys::create_directories(scratch + "/probe-a");
    fsys::create_directories(scratch + "/probe-b");
    auto args = withBindMount(scratch + "/probe-a", scratch + "/probe-b", true);
    args.push_back("/bin/true");
    return vqtest::RunBin(args).status == 0;
}

}  // namespace

// The first start after an upgrade holds up in its long phase (the index's write lock is held
// by another connection, as a large index's vacuum pass holds it for seconds to minutes); a
// second `run` of the same configuration meanwhile ends at once and touches nothing, and the
// first one goes on to serve every save.
TEST(RootLock, ASecondStartDuringTheFirstOnesUpgradeEndsAtOnceAndTouchesNothing) {
    Site s("  quarantineconnsuffix: \"" + kPatientQuarantineConn + "\"\n");
    const std::string q = s.Root() + "/quarantine.db";
    std::map<std::string, std::string> before;
    {
        auto p = s.Start("init");
        ASSERT_TRUE(s.WaitServes()) << s.LogText("init");
        for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Save("held " + std::to_string(i)), 201);
        p->Signal(SIGTERM);
        ASSERT_EQ(p->Wait().status, 0);
    }
    // The index of an earlier build: vacuum mode none and no marker of this build.
    dbt::SetVacuumMode(q, 0);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    fsys::remove(vq::db::MarkerPath(s.Root()));

    auto busy = std::make_unique<vqtest::HeldWriteLock>(q);
    auto first = s.Start("first");
    ASSERT_TRUE(vqtest::WaitUntil([&] { return s.LogText("first").find("back up db files done") != std::string::npos; },
                                  60s))
        << s.LogText("first");
    std::this_thread::sleep_for(300ms);

    const auto started = std::chrono::steady_clock::now();
    auto second = s.Start("second");
    const bool secondEnded = vqtest::WaitUntil([&] { return ended(second->Pid()); }, kSlack * 2s);
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("second start ended after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(secondEnded) << "the second start still runs beside the first one's upgrade\n" << s.LogText("second");
    const std::string text = s.LogText("second");
    EXPECT_NE(text.find(kRootTaken + "{\"root\": \"" + s.Root() + "\""), std::string::npos) << text;
    for (const auto& t : kTouched) EXPECT_EQ(text.find(t), std::string::npos) << t << "\n" << text;
    EXPECT_FALSE(ended(first->Pid())) << s.LogText("first");
    if (secondEnded) {
        EXPECT_EQ(second->Wait().status, 1);
    }

    // The first start finishes its upgrade and serves; eight feeders save at once.
    busy.reset();
    ASSERT_TRUE(s.WaitServes(120s)) << s.LogText("first");
    std::mutex mu;
    std::set<std::string> answered;
    std::vector<std::thread> feeders;
    for (int f = 0; f < 8; ++f)
        feeders.emplace_back([&, f] {
            for (int n = 0; n < 5; ++n) {
                const std::string subject = "fed " + std::to_string(f) + "-" + std::to_string(n);
                const int st = s.Save(subject);
                EXPECT_EQ(st, 201) << subject;
                std::lock_guard lk(mu);
                if (st == 201) answered.insert(subject);
            }
        });
    for (auto& t : feeders) t.join();
    for (int i = 0; i < 3; ++i) answered.insert("held " + std::to_string(i));
    const auto index = s.Index();
    for (const auto& subject : answered) {
        auto it = index.find(subject);
        ASSERT_NE(it, index.end()) << subject;
        EXPECT_EQ(s.Read(it->second), 200) << subject;
    }
    EXPECT_EQ(answered.size(), 43u);
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait().status, 0) << s.LogText("first");
    EXPECT_TRUE(fsys::exists(vq::db::MarkerPath(s.Root())));
}

// Two starts at the same moment, several times: one serves, the other ends at once with a
// non-zero status, before it has opened the databases or emptied the spool.
TEST(RootLock, TwoStartsAtTheSameMomentOneServesTheOtherEndsAtOnce) {
    Site s;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        s.Config(a);
        s.Config(b);
        auto pa = s.Start(a);
        auto pb = s.Start(b);
        ASSERT_TRUE(s.WaitServes()) << s.LogText(a) << s.LogText(b);
        ASSERT_TRUE(vqtest::WaitUntil([&] { return ended(pa->Pid()) || ended(pb->Pid()); }, kSlack * 3s))
            << "both starts run\n" << s.LogText(a) << s.LogText(b);
        const bool aLost = ended(pa->Pid());
        auto& loser = aLost ? pa : pb;
        auto& winner = aLost ? pb : pa;
        const std::string text = s.LogText(aLost ? a : b);
        EXPECT_EQ(loser->Wait().status, 1) << text;
        EXPECT_TRUE(text.find(kRootTaken) != std::string::npos || text.find(kAddressesTaken) != std::string::npos)
            << text;
        for (const auto& t : kTouched) EXPECT_EQ(text.find(t), std::string::npos) << t << "\n" << text;
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(ended(winner->Pid()));
        EXPECT_EQ(s.Save("round " + std::to_string(round)), 201);
        winner->Signal(SIGTERM);
        EXPECT_EQ(winner->Wait().status, 0);
    }
    const auto index = s.Index();
    EXPECT_EQ(index.size(), 5u);
    EXPECT_EQ(storedFiles(s.Root()).size(), 5u);
}

// The old service drains its saves after a SIGTERM (its socket file is gone at once) while
// their commits wait for the index's write lock; a start meanwhile ends at once, and every save
// answered 201 reads back afterwards.
TEST(RootLock, AStartDuringTheOldServicesDrainEndsAndEverySaveAnswered201ReadsBack) {
    Site s("  quarantineconnsuffix: \"" + kPatientQuarantineConn + "\"\n");
    const std::string q = s.Root() + "/quarantine.db";
    auto old = s.Start("old");
    ASSERT_TRUE(s.WaitServes()) << s.LogText("old");

    constexpr int kSaves = 6;
    auto busy = std::make_unique<vqtest::HeldWriteLock>(q);
    std::vector<int> status(kSaves, 0);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSaves; ++i) savers.emplace_back([&, i] { status[i] = s.Save("drained " + std::to_string(i)); });
    // Every file is in the store, and every save waits for its commit.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return storedFiles(s.Root()).size() == kSaves; }, 10s));
    old->Signal(SIGTERM);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return !vqtest::Exists(s.Socket()); }, 5s)) << s.LogText("old");

    const auto started = std::chrono::steady_clock::now();
    auto next = s.Start("next");
    const bool nextEnded = vqtest::WaitUntil([&] { return ended(next->Pid()); }, kSlack * 2s);
    std::printf("the start during the drain %s after %lld ms\n", nextEnded ? "ended" : "still ran",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    EXPECT_TRUE(nextEnded) << s.LogText("next");
    if (!nextEnded)  // the old code: give it the time to empty the spool
        vqtest::WaitUntil([&] { return s.LogText("next").find("EmailController initialized") != std::string::npos; },
                          5s);
    const std::string text = s.LogText("next");
    EXPECT_NE(text.find(kRootTaken + "{\"root\": \"" + s.Root() + "\""), std::string::npos) << text;
    for (const auto& t : kTouched) EXPECT_EQ(text.find(t), std::string::npos) << t << "\n" << text;

    busy.reset();
    for (auto& t : savers) t.join();
    EXPECT_EQ(old->Wait(30s).status, 0) << s.LogText("old");
    if (nextEnded) {
        EXPECT_EQ(next->Wait().status, 1);
    } else {
        next.reset();
    }

    auto after = s.Start("after");
    ASSERT_TRUE(s.WaitServes()) << s.LogText("after");
    const auto index = s.Index();
    int answered = 0;
    for (int i = 0; i < kSaves; ++i) {
        const std::string subject = "drained " + std::to_string(i);
        if (status[i] != 201) continue;
        ++answered;
        auto it = index.find(subject);
        ASSERT_NE(it, index.end()) << subject;
        EXPECT_EQ(s.Read(it->second), 200) << subject;
    }
    EXPECT_EQ(answered, kSaves);
    after->Signal(SIGTERM);
    EXPECT_EQ(after->Wait().status, 0);
}

// A kill -9 leaves the lock file, but no lock: the next start serves at once and takes the same
// file, as does the start after a clean stop.
TEST(RootLock, AStartAfterAKillServesAtOnceOnTheLockFileLeftBehind) {
    Site s;
    auto first = s.Start("first");
    ASSERT_TRUE(s.WaitServes()) << s.LogText("first");
    ASSERT_EQ(s.Save("before the kill"), 201);
    const auto lockFile = inodeOf(s.LockFile());
    ASSERT_TRUE(lockFile) << "no lock file in the root";
    EXPECT_EQ(vqtest::ModeOf(s.LockFile()), 0600);
    EXPECT_EQ(vqtest::ReadFile(s.LockFile()), std::to_string(first->Pid()) + "\n");
    first->Signal(SIGKILL);
    first->Wait();

    const auto started = std::chrono::steady_clock::now();
    auto second = s.Start("second");
    ASSERT_TRUE(s.WaitServes()) << s.LogText("second");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("the start after the kill served after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, kSlack * 5s);
    EXPECT_EQ(s.LogText("second").find("\tFATAL\t"), std::string::npos) << s.LogText("second");
    EXPECT_EQ(inodeOf(s.LockFile()), lockFile) << "the lock file was replaced";
    EXPECT_EQ(vqtest::ReadFile(s.LockFile()), std::to_string(second->Pid()) + "\n");
    const auto index = s.Index();
    ASSERT_EQ(index.count("before the kill"), 1u);
    EXPECT_EQ(s.Read(index.at("before the kill")), 200);
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait().status, 0);

    // A clean stop leaves the file too, and the next start takes it as it is.
    EXPECT_EQ(inodeOf(s.LockFile()), lockFile);
    auto third = s.Start("third");
    ASSERT_TRUE(s.WaitServes()) << s.LogText("third");
    EXPECT_EQ(inodeOf(s.LockFile()), lockFile);
    third->Signal(SIGTERM);
    EXPECT_EQ(third->Wait().status, 0);
}

// Neither `release` nor an aggregation-only process takes the root: both run beside a serving
// service, which goes on serving with its socket in place.
TEST(RootLock, ReleaseAndAnAggregationOnlyProcessRunBesideAServingService) {
    Site s;
    s.cfg.eximBinary = vqtest::WriteScript(s.d + "/mta", "cat >/dev/null\nexit 0\n");
    auto svc = s.Start("service");
    ASSERT_TRUE(s.WaitServes()) << s.LogText("service");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Save("mail " + std::to_string(i)), 201);
    const auto socket = inodeOf(s.Socket());

    auto agg = s.Start("aggregation", "aggregation");
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] { return s.LogText("aggregation").find("quarantine is starting") != std::string::npos; }, 30s))
        << s.LogText("aggregation");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(ended(agg->Pid())) << s.LogText("aggregation");

    auto dry = vqtest::RunBin({kBin, "release", "--dry-run", "--config", s.Config("dry")});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    const auto index = s.Index();
    for (const auto& [subject, id] : index) EXPECT_NE(dry.out.find(id), std::string::npos) << dry.out;
    EXPECT_EQ(s.Save("beside the dry run"), 201);

    // The four held e-mails go to the mail server, one SUCCESS line each.
    auto release = vqtest::RunBin({kBin, "release", "--config", s.Config("release")});
    EXPECT_EQ(release.status, 0) << release.out << release.err;
    size_t successes = 0;
    for (size_t at = release.out.find("SUCCESS"); at != std::string::npos; at = release.out.find("SUCCESS", at + 1))
        ++successes;
    EXPECT_EQ(successes, 4u) << release.out;
    EXPECT_EQ(s.LogText("release").find("\tFATAL\t"), std::string::npos) << s.LogText("release");

    EXPECT_TRUE(s.Serves());
    EXPECT_EQ(inodeOf(s.Socket()), socket);
    EXPECT_EQ(s.Save("after the release"), 201);
    const auto left = s.Index();
    EXPECT_EQ(left.size(), 1u);
    for (const auto& [subject, id] : left) EXPECT_EQ(s.Read(id), 200) << subject;

    EXPECT_FALSE(ended(agg->Pid())) << s.LogText("aggregation");
    agg->Signal(SIGTERM);
    EXPECT_EQ(agg->Wait().status, 0) << s.LogText("aggregation");
    EXPECT_EQ(s.LogText("aggregation").find("\tFATAL\t"), std::string::npos) << s.LogText("aggregation");
    EXPECT_TRUE(s.Serves());
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait().status, 0);
}

// A root whose lock file cannot be made, or is not a plain file of the service's own: a clear
// line, status 1, and nothing started or touched. A file left behind by an earlier service is
// taken as it is.
TEST(RootLock, ARootWhoseLockCannotBeTakenGivesAClearErrorAndNoStart) {
    Site s;
    fsys::create_directories(s.Root());
    auto refused = [&](const std::string& name, const std::string& cause, const std::vector<std::string>& prefix = {}) {
        SCOPED_TRACE(name);
        auto p = s.Start(name, "apiServer", prefix);
        auto r = p->Wait(kSlack * 10s);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string text = s.LogText(name);
        EXPECT_NE(text.find("\tFATAL\tfailed to lock the storage root, not starting\t{\"root\": \"" + s.Root() + "\""),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(cause), std::string::npos) << cause << "\n" << text;
        for (const auto& t : kTouched) EXPECT_EQ(text.find(t), std::string::npos) << t << "\n" << text;
        EXPECT_FALSE(vqtest::Exists(s.Socket()));
        EXPECT_FALSE(vqtest::Exists(s.Root() + "/quarantine.db"));
        EXPECT_FALSE(vqtest::Exists(s.d + "/spool"));
    };

    // A directory where the file belongs.
    fsys::create_directories(s.LockFile());
    refused("directory", "Is a directory");
    fsys::remove(s.LockFile());

    // A symbolic link, even to a file the service could lock: never followed.
    const std::string elsewhere = s.dir.write("elsewhere", "not the service's\n");
    fsys::create_symlink(elsewhere, s.LockFile());
    refused("link", "Too many levels of symbolic links");
    EXPECT_EQ(vqtest::ReadFile(elsewhere), "not the service's\n");
    fsys::remove(s.LockFile());

    // A file of another owner: whoever owns it could hold the lock and keep every start away.
    if (::geteuid() == 0) {
        vqtest::WriteFile(s.LockFile(), "", 0600);
        ASSERT_EQ(::chown(s.LockFile().c_str(), 65534, 65534), 0);
        refused("owner", "belongs to uid 65534");
        fsys::remove(s.LockFile());
    }

    // A root on a read-only file system (the root made a read-only mount of itself).
    if (mountsWork(s.d)) {
        refused("read-only", "Read-only file system", withBindMount(s.Root(), s.Root(), true));
    } else {
        std::printf("no mounts on this host: the read-only root is not tried\n");
    }

    // A lock file left behind by a service long gone (its pid in it) is simply taken again.
    vqtest::WriteFile(s.LockFile(), "999999\n", 0644);
    const auto leftBehind = inodeOf(s.LockFile());
    auto p = s.Start("left-behind");
    ASSERT_TRUE(s.WaitServes()) << s.LogText("left-behind");
    EXPECT_EQ(inodeOf(s.LockFile()), leftBehind);
    EXPECT_EQ(vqtest::ModeOf(s.LockFile()), 0600);
    EXPECT_EQ(vqtest::ReadFile(s.LockFile()), std::to_string(p->Pid()) + "\n");
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait().status, 0);
}

// The storage root as a file system of its own (a private bind mount), so that every save is
// copied from the spool into the store: kill -9 while a copy is being written leaves it
// behind in the store under its temporary name. The folder pass of the next service removes
// such copies once they are an hour old, like files without rows; a finished save reads back.
TEST(RootLock, KillsDuringCopiesAcrossFileSystemsLeaveNoCopyAfterTheFolderPass) {
    // The cleaner's first round, 10 s after the start, is then its daily one with the folder pass.
    Site s("", "25h");
    if (!mountsWork(s.d)) GTEST_SKIP() << "this host lets no test make mounts";
    const std::string data = s.d + "/data";
    fsys::create_directories(data);
    fsys::create_directories(s.Root());
    const auto mount = withBindMount(data, s.Root());

    {
        auto p = s.Start("copy", "apiServer", mount);
        ASSERT_TRUE(s.WaitServes()) << s.LogText("copy");
        ASSERT_EQ(s.Save("copied", 1 << 20), 201);
        p->Signal(SIGTERM);
        ASSERT_EQ(p->Wait().status, 0);
    }
    ASSERT_EQ(storedFiles(data).size(), 1u);

    constexpr size_t kBig = 30u << 20;
    int kills = 0;
    for (int round = 0; round < 10 && copiesInStore(data).size() < 3; ++round) {
        auto p = s.Start("kill" + std::to_string(round), "apiServer", mount);
        ASSERT_TRUE(s.WaitServes()) << s.LogText("kill" + std::to_string(round));
        const size_t had = copiesInStore(data).size();
        std::thread saver([&] { s.Save("killed " + std::to_string(round), kBig); });
        // Killed as soon as the copy has its temporary name in the store.
        const bool copying = vqtest::WaitUntil([&] { return copiesInStore(data).size() > had; }, 20s, 0ms);
        p->Signal(SIGKILL);
        p->Wait();
        saver.join();
        kills += copying;
    }
    const auto left = copiesInStore(data);
    std::printf("%d kills during a copy, %zu copies left in the store\n", kills, left.size());
    ASSERT_GE(left.size(), 3u);

    // A start alone leaves them (nothing tells a copy of a dead process from one in progress but
    // its age); the folder pass removes those an hour old.
    const auto backdated = std::chrono::system_clock::now() - 2h;
    for (const auto& c : left) {
        const timespec t{std::chrono::system_clock::to_time_t(backdated), 0};
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c;
    }
    auto p = s.Start("pass", "apiServer,cleaner", mount);
    ASSERT_TRUE(s.WaitServes()) << s.LogText("pass");
    ASSERT_TRUE(vqtest::WaitUntil(
        [&] { return s.LogText("pass").find("cleanEmptyFolders finished successfully") != std::string::npos; }, 60s))
        << s.LogText("pass");
    EXPECT_EQ(copiesInStore(data), std::vector<std::string>{}) << s.LogText("pass");
    EXPECT_NE(s.LogText("pass").find("\tremoved unfinished copies\t{\"component\": \"Cleaner\", \"count\": " +
                                     std::to_string(left.size()) + "}"),
              std::string::npos)
        << s.LogText("pass");
    const auto index = s.Index(data);
    ASSERT_EQ(index.count("copied"), 1u);
    EXPECT_EQ(s.Read(index.at("copied")), 200);
    EXPECT_EQ(storedFiles(data), std::set<std::string>{index.at("copied")});
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait().status, 0);
}
