/*
 * Checks how an id and a root become a storage path, how paths are cleaned, and how a file's
 * modification time is read. The path tests compare returned strings and errors; the last one
 * works on a real file in a scratch directory, because it must set a known time before reading it
 * back.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helpers/fs.h"
#include "helpers/paths.h"
#include "support/scratch.h"

using namespace vq;

// Characters 1-2 and 3-4 of the id name the two directory levels, so 0a1b2c3d-... lands in 0a/1b,
// and the file keeps the whole id as its name.
TEST(StoragePaths, TwoLevelLayout) {
    const std::string id = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
    auto dir = helpers::BuildDirPath("/var/lib/q", id);
    auto file = helpers::BuildFilePath("/var/lib/q", id);
    ASSERT_TRUE(dir && file);
    EXPECT_EQ(*dir, "/var/lib/q/0a/1b");
    EXPECT_EQ(*file, "/var/lib/q/0a/1b/" + id);
    // Ids that share their first four characters share the directory.
    EXPECT_EQ(*helpers::BuildDirPath("/var/lib/q", "0a1bffff-0000-0000-0000-000000000000"), *dir);
    // The root is cleaned with the rest.
    EXPECT_EQ(*helpers::BuildFilePath("/var//lib/./q/", id), "/var/lib/q/0a/1b/" + id);
    EXPECT_EQ(*helpers::BuildFilePath("store", id), "store/0a/1b/" + id);
    EXPECT_EQ(*helpers::BuildFilePath("", id), "0a/1b/" + id);
    // Upper-case hex digits and ids longer than a UUID are accepted.
    EXPECT_TRUE(helpers::BuildFilePath("/r", "ABCDEF01-2345-6789-ABCD-EF0123456789-00"));
}

TEST(StoragePaths, BadIdsNeverBecomePaths) {
    // In the last entry 34 visible characters, the written NUL and the literal's own terminator
    // make 36, so a length check alone would let it through.
    const std::string bad[] = {
        "",
        "0a1b2c3d-4e5f-6789-abcd-ef012345678",   // 35 characters
        "../../../../etc/passwd-aaaaaaaaaaaaaaa", // 38 characters with "/" and "."
        "0a1b2c3d/4e5f-6789-abcd-ef0123456789",
        "0a1b2c3d.4e5f-6789-abcd-ef0123456789",
        "0a1b2c3d-4e5f-6789-abcd-ef012345678g",
        "0a1b2c3d-4e5f-6789-abcd-ef012345678\n",
        std::string("0a1b2c3d-4e5f-6789-abcd-ef01234567\0", 36),
    };
    for (const auto& id : bad) {
        for (auto fn : {helpers::BuildDirPath, helpers::BuildFilePath}) {
            auto r = fn("/var/lib/q", id);
            ASSERT_FALSE(r) << id;
            EXPECT_EQ(r.error().Message(), "wrong hash '" + id + "', should be size of 36");
        }
    }
}

TEST(StoragePaths, CleanPath) {
    // A ".." cancels the name before it. With no name left it stays in a relative path ("a/../.."
    // gives "..") but is dropped at the root ("/x/../../y" gives "/y").
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},         {"/", "/"},         {"a//b/", "a/b"},     {"./a/./b", "a/b"},
        {"a/../..", ".."}, {"/../a/..", "/"}, {"a/b/../../c", "c"}, {"/x/../../y", "/y"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(helpers::CleanPath(in), out) << in;
}

TEST(FileModeTime, ModificationTimeAndMissingFile) {
    vqtest::ScratchDir dir;
    auto path = dir / "f";
    vqtest::WriteFile(path, "x");
    // Entry 0 is the access time, entry 1 the modification time. They differ so that reading the
    // wrong one fails: 1700000123 s and 456000000 ns make 1700000123456 ms.
    timespec times[2] = {{1700000000, 0}, {1700000123, 456000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto t = helpers::FileModeTime(*helpers::SystemFileOps(), path);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), 1700000123456);

    auto missing = dir / "missing";
    auto r = helpers::FileModeTime(*helpers::SystemFileOps(), missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "failed to stat file " + missing + ": stat " + missing + ": No such file or directory");
    EXPECT_TRUE(core::Is(r.error(), core::ErrNotExist));
}
