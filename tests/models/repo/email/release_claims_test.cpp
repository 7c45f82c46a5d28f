// The release claims on a real quarantine database: who may take an e-mail's claim, when a
// claim of another owner is stale, and what the delivered mark and the drop do. The process
// table is a double whose answers each case sets; the host's own table is checked against real
// processes at the end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "models/repo/email/fixture.h"
#include "models/repo/email/release_claims.h"
#include "support/fake_clock.h"

using namespace email_test;
using vq::helpers::ProcessId;
using vq::helpers::ProcessState;
using vq::models::repo::email::Claim;
using vq::models::repo::email::ClaimOwner;
using vq::models::repo::email::ReleaseClaims;
using Outcome = Claim::Outcome;

namespace {

class FakeProcesses : public vq::helpers::ProcessTable {
public:
    ProcessId Self() const override { return {"boot/ns", 100, 7}; }
    ProcessState State(const ProcessId& p) const override {
        auto it = states.find(p.pid);
        return it == states.end() ? ProcessState::Gone : it->second;
    }
    std::map<int64_t, ProcessState> states;
};

class ReleaseClaimsTest : public RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        Email e = sample(Id(1));
        ASSERT_TRUE(repo().Save(Bg(), e));
        self = claims.NewOwner();
    }
    ClaimOwner owner(int64_t pid, std::string instance = "other") { return {{"boot/ns", pid, 7}, instance}; }
    int64_t claimRows() { return dbt::Int(wdb(), "SELECT count(*) FROM release_claims"); }
    int64_t delivered() { return count("SELECT delivered FROM release_claims WHERE eh_id_int = ?", idInt(Id(1))); }

    std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
    std::shared_ptr<vqtest::FakeClock> clock =
        std::make_shared<vqtest::FakeClock>(std::chrono::system_clock::from_time_t(1800000000));
    ReleaseClaims claims{handles(), clock, processes};
    ClaimOwner self;
};

}  // namespace

TEST_F(ReleaseClaimsTest, OwnersDifferWithinOneProcess) {
    ClaimOwner other = claims.NewOwner();
    EXPECT_EQ(self.process, other.process);
    EXPECT_NE(self.instance, other.instance);
}

// Who holds the claim first, and what the next taker gets.
TEST_F(ReleaseClaimsTest, ATakerMeetsTheHolder) {
    const auto hour = std::chrono::duration_cast<std::chrono::seconds>(vq::models::repo::email::kUnverifiableClaimAge);
    struct Case {
        const char* name;
        ClaimOwner holder;
        ProcessState holderState;
        std::chrono::seconds age;  // of the holder's claim when the next taker comes
        Outcome want;
        bool tookOver;
    } cases[] = {
        {"another releaser of a running process", owner(200), ProcessState::Running, hour * 5, Outcome::HeldElsewhere,
         false},
        {"another releaser of this process", {{"boot/ns", 100, 7}, "other"}, ProcessState::Running, {},
         Outcome::HeldElsewhere, false},
        {"a process that is gone", owner(300), ProcessState::Gone, {}, Outcome::Claimed, true},
        {"a process out of sight, recently", owner(400), ProcessState::Unknown, hour - std::chrono::seconds(1),
         Outcome::HeldElsewhere, false},
        {"a process out of sight, long ago", owner(400), ProcessState::Unknown, hour + std::chrono::seconds(1),
         Outcome::Claimed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wdb().Exec(Bg(), "DELETE FROM release_claims");
        processes->states = {{c.holder.process.pid, c.holderState}};
        auto first = claims.Take(Id(1), c.holder);
        ASSERT_TRUE(first) << Msg(first);
        EXPECT_EQ(first->outcome, Outcome::Claimed);
        clock->Advance(c.age);

        auto next = claims.Take(Id(1), self);
        ASSERT_TRUE(next) << Msg(next);
        EXPECT_EQ(next->outcome, c.want);
        ASSERT_TRUE(next->other.has_value());
        EXPECT_EQ(*next->other, c.holder);
        // Whoever holds it now: only the holder's drop gives it back.
        const ClaimOwner& holder = c.tookOver ? self : c.holder;
        const ClaimOwner& loser = c.tookOver ? c.holder : self;
        ASSERT_TRUE(claims.Drop(Id(1), loser));
        EXPECT_EQ(claimRows(), 1);
        ASSERT_TRUE(claims.Drop(Id(1), holder));
        EXPECT_EQ(claimRows(), 0);
    }
}

TEST_F(ReleaseClaimsTest, OwnClaimIsTakenAgainAndADeliveredOneNeverIs) {
    ASSERT_EQ(claims.Take(Id(1), self)->outcome, Outcome::Claimed);
    auto again = claims.Take(Id(1), self);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outcome, Outcome::Claimed);
    EXPECT_FALSE(again->other);

    ASSERT_TRUE(claims.MarkDelivered(Id(1)));
    EXPECT_EQ(delivered(), 1);
    // Not by its owner, not by anyone else, however long its owner has been gone.
    clock->Advance(std::chrono::hours(24 * 30));
    for (const ClaimOwner& taker : {self, owner(500)}) {
        auto c = claims.Take(Id(1), taker);
        ASSERT_TRUE(c) << Msg(c);
        EXPECT_EQ(c->outcome, Outcome::Delivered);
    }
    // A drop gives back only an undelivered claim.
    ASSERT_TRUE(claims.Drop(Id(1), self));
    EXPECT_EQ(claimRows(), 1);

    // The claim goes with the e-mail's rows.
    ASSERT_TRUE(repo().DeleteByEmailId(Id(1)));
    EXPECT_EQ(claimRows(), 0);
    auto gone = claims.Take(Id(1), self);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->outcome, Outcome::NotIndexed);
    EXPECT_EQ(claimRows(), 0);
}

TEST_F(ReleaseClaimsTest, AClosedDatabaseIsAnError) {
    svc.Stop();
    auto c = claims.Take(Id(1), self);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("failed to claim email " + Id(1) + " for release"), std::string::npos)
        << c.error().Message();
}

// The host's table against real processes: this one, one that has exited, and owners named
// on another boot or in a pid namespace out of sight.
TEST(SystemProcessTable, TellsRunningFromGoneAndUnknown) {
    auto t = vq::helpers::SystemProcessTable();
    ProcessId me = t->Self();
    ASSERT_EQ(me.pid, ::getpid());
    ASSERT_GT(me.start, 0);
    EXPECT_EQ(t->State(me), ProcessState::Running);

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Its start time while it lingers unreaped (or none, once a zombie): gone after the reap.
    int64_t childStart = vq::helpers::ProcStartTime(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(vq::helpers::ProcStartTime(child), -1);
    EXPECT_EQ(t->State({me.host, child, childStart}), ProcessState::Gone);
    // The pid of this process with another start time is another process that had the pid.
    EXPECT_EQ(t->State({me.host, me.pid, me.start + 1}), ProcessState::Gone);

    std::string ns = me.host.substr(me.host.find('/'));
    EXPECT_EQ(t->State({"another-boot" + ns, me.pid, me.start}), ProcessState::Gone);
    std::string boot = me.host.substr(0, me.host.find('/'));
    EXPECT_EQ(t->State({boot + "/4026531999", me.pid, me.start}), ProcessState::Unknown);
}
