// The storage root's lock on real files: one holder at a time (two opens of the file conflict
// even within one process), the lock gone with its holder, the file kept and taken again, and
// the files that are refused before anything is locked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "helpers/root_lock.h"
#include "support/fault_fs.h"
#include "support/scratch.h"

using namespace vq;
using vqtest::FaultFs;
namespace fsys = std::filesystem;

namespace {

std::optional<ino_t> inodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

}  // namespace

TEST(RootLock, OneHolderAtATimeAndTheFileIsTakenAgainAfterIt) {
    vqtest::ScratchDir dir;
    const std::string root = dir / "var/storage";  // made with its parents
    const std::string file = root + "/" + helpers::kRootLockName;
    auto fs = helpers::SystemFileOps();
    std::optional<helpers::RootLock> first;
    {
        auto lock = helpers::LockRoot(*fs, root);
        ASSERT_TRUE(lock) << lock.error().Message();
        first.emplace(std::move(*lock));
    }
    EXPECT_EQ(first->Path(), file);
    EXPECT_EQ(vqtest::ModeOf(root), 0750);
    EXPECT_EQ(vqtest::ModeOf(file), 0600);
    EXPECT_EQ(vqtest::ReadFile(file), std::to_string(::getpid()) + "\n");
    const auto inode = inodeOf(file);

    auto second = helpers::LockRoot(*fs, root);
    ASSERT_FALSE(second);
    EXPECT_TRUE(core::Is(second.error(), helpers::ErrRootLocked));
    EXPECT_EQ(second.error().Message(), "the storage root is locked by another process: " + file +
                                            " is held by process " + std::to_string(::getpid()));
    EXPECT_EQ(vqtest::ReadFile(file), std::to_string(::getpid()) + "\n") << "the loser wrote to the file";

    // A holder whose file names no pid (one that is still writing it) is still named as a holder.
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    auto third = helpers::LockRoot(*fs, root);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().Message(), "the storage root is locked by another process: " + file + " is held");

    // Gone with its holder: the same file is locked again, its mode put right.
    first.reset();
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    auto again = helpers::LockRoot(*fs, root);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(inodeOf(file), inode);
    EXPECT_EQ(vqtest::ModeOf(file), 0600);
    EXPECT_EQ(vqtest::ReadFile(file), std::to_string(::getpid()) + "\n");
}

TEST(RootLock, WhatIsNotThePlainFileOfTheServiceIsRefused) {
    vqtest::ScratchDir dir;
    const std::string root = dir / "storage";
    const std::string file = root + "/" + helpers::kRootLockName;
    fsys::create_directories(root);
    auto fs = helpers::SystemFileOps();
    auto refused = [&](const std::string& text) {
        auto lock = helpers::LockRoot(*fs, root);
        ASSERT_FALSE(lock);
        EXPECT_FALSE(core::Is(lock.error(), helpers::ErrRootLocked));
        EXPECT_EQ(lock.error().Message(), text);
    };

    fsys::create_directories(file);
    refused("open " + file + ": Is a directory");
    fsys::remove(file);

    const std::string target = dir.write("target", "");
    fsys::create_symlink(target, file);
    refused("open " + file + ": Too many levels of symbolic links");
    fsys::remove(file);

    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    refused(file + " is not a regular file");
    fsys::remove(file);

    if (::geteuid() == 0) {
        vqtest::WriteFile(file, "", 0600);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        refused(file + " belongs to uid 65534, not to the service's uid 0");
        fsys::remove(file);
    }

    // A root that is a file, and a lock file that cannot be made.
    vqtest::ScratchDir other;
    const std::string notADir = other.write("storage", "");
    auto lock = helpers::LockRoot(*fs, notADir);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().Message().find("mkdir " + notADir), std::string::npos) << lock.error().Message();

    auto ops = std::make_shared<FaultFs>();
    ops->Inject(FaultFs::Op::Open, EROFS);
    auto ro = helpers::LockRoot(*ops, root);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().Message(), "open " + file + ": Read-only file system");
    EXPECT_FALSE(vqtest::Exists(file));
}
