// Placing a message file while the cleaner's folder pass removes empty folders under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "helpers/fs.h"
#include "helpers/paths.h"
#include "models/repo/email/message_store.h"
#include "support/fault_fs.h"
#include "support/scratch.h"

namespace {

using vq::models::repo::email::MessageStore;

// Removes the folder of the first `races` links just before making them, as the folder pass
// does when it meets a folder that a save has made and not filled yet.
class EmptyingFs : public vqtest::FaultFs {
public:
    explicit EmptyingFs(int races) : races_(races) {}
    int Link(const std::string& from, const std::string& to) override {
        if (races_-- > 0) ::rmdir(vq::helpers::DirPath(to).c_str());
        return FaultFs::Link(from, to);
    }

private:
    std::atomic<int> races_;
};

const std::string kID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

TEST(MessageStoreTest, FolderRemovedUnderAPlacementIsMadeAgainOnce) {
    for (int races : {1, 2}) {
        SCOPED_TRACE(races);
        vqtest::ScratchDir dir;
        auto fs = std::make_shared<EmptyingFs>(races);
        MessageStore store(dir.path() + "/store", fs);
        auto tmp = vq::helpers::CreateTempNamed(*fs, dir.path() + "/emailctrl" + kID);
        ASSERT_TRUE(tmp) << tmp.error().Message();
        ASSERT_TRUE(vq::helpers::WriteAllAndSync(*fs, tmp->fd(), "message", tmp->path()));

        auto st = store.Place(*tmp, kID);
        auto target = vq::helpers::BuildFilePath(store.Root(), kID);
        ASSERT_TRUE(target);
        if (races == 1) {
            ASSERT_TRUE(st) << st.error().Message();
            EXPECT_EQ(vqtest::ReadFile(*target), "message");
        } else {
            // A folder that keeps vanishing is an error the save reports, not a loop.
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().Errno(), ENOENT) << st.error().Message();
            EXPECT_EQ(::access(target->c_str(), F_OK), -1);
        }
    }
}

}  // namespace
