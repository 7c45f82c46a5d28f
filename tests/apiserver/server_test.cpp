// The API server end to end on a temporary unix socket and 127.0.0.1:<ephemeral port>.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apiserver/conns.h"
#include "support.h"

using namespace apitest;
namespace api = vq::apiserver;

TEST(Server, HealthOnBothListenersAndSocketMode) {
    RunningServer s;
    ASSERT_FALSE(s.tcp.empty());
    const std::string want = "{\n    \"Status\": \"ok\"\n}";
    for (auto* via : {"unix", "tcp"}) {
        auto req = request("GET", "/health");
        Resp r = std::string(via) == "unix" ? s.overUnix(req) : s.overTCP(req);
        EXPECT_EQ(r.status, 200) << via;
        EXPECT_EQ(r.body, want) << via;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << via;
    }
    struct stat sb {};
    ASSERT_EQ(::stat(s.socket.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0777u);
    s.Stop();
    EXPECT_TRUE(s.result) << s.result.error().Message();
    EXPECT_NE(::access(s.socket.c_str(), F_OK), 0) << "socket file left behind";
}
