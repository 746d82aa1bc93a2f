#include "support/TempDir.h"
#include "support/process/Process.h"
#include "support/sound/PulseServer.h"
#include "support/x11/X11SocketFolder.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace plumo::test {
namespace {

TEST(TestHarness, XvfbServerGivesAPrivateDisplayForItsLifetime) {
    std::string display;
    {
        XvfbServer x;
        ASSERT_TRUE(x.ok());
        display = x.display();
        EXPECT_STREQ(std::getenv("DISPLAY"), display.c_str());
        EXPECT_EQ(runCommand({"xdpyinfo", "-display", display}), 0);
    }
    EXPECT_NE(runCommand({"xdpyinfo", "-display", display}), 0);
}

// Test programs whose display numbers coincide may start their servers at the same
// moment; each must end up with a display of its own, never the other's.
TEST(TestHarness, XvfbServersStartedAtOnceGetDisplaysOfTheirOwn) {
    constexpr int kServers = 4;
    std::vector<std::unique_ptr<XvfbServer>> servers(kServers);
    std::vector<std::thread> starts;
    for (auto& server : servers) starts.emplace_back([&server] { server = std::make_unique<XvfbServer>(); });
    for (auto& start : starts) start.join();
    std::set<std::string> displays;
    for (const auto& server : servers) {
        ASSERT_TRUE(server->ok());
        displays.insert(server->display());
    }
    EXPECT_EQ(displays.size(), static_cast<std::size_t>(kServers));
}

// On a fresh machine the first X server makes the socket folder; under root the
// compositors run as "nobody", and a folder of theirs shut out every other server.
TEST(TestHarness, TheX11SocketFolderIsMadeOpenToEveryServer) {
    struct Case {
        const char* name;
        bool exists;
        mode_t mode;
        bool ownedByNobody;
    };
    const passwd* nobody = ::getpwnam("nobody");
    const Case cases[] = {
        {"missing", false, 0, false},
        {"private", true, 0700, false},
        {"made by a compositor run as nobody", true, 0755, true},
        {"already right", true, 01777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path folder = dir / ".X11-unix";
        if (c.exists) {
            ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
            if (c.ownedByNobody) {
                if (::geteuid() != 0 || !nobody)
                    continue;  // only root can give it away, and only root can take it back
                ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
        }
        prepareX11SocketFolder(folder);
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 01777u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

TEST(TestHarness, PulseServerLoadsSinksAndPipeSourcesWithProperties) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ASSERT_GE(pulse.addNullSink("speakers", {{"device.description", "Test Speakers"}}), 0);
    int mic = pulse.addPipeSource(
        "mic", 48000, 2, {{"device.description", "Built-in Mic"}, {"device.form_factor", "internal"}});
    ASSERT_GE(mic, 0);
    std::string out;
    ASSERT_EQ(pulse.pactl({"list", "sources"}, &out), 0);
    EXPECT_NE(out.find("device.form_factor = \"internal\""), std::string::npos);
    EXPECT_NE(out.find("Built-in Mic"), std::string::npos);
    EXPECT_NE(out.find("float32le 2ch 48000Hz"), std::string::npos);
    EXPECT_TRUE(pulse.feed("mic", sineWave(1000, 0.1, 48000, 2)));
    EXPECT_TRUE(pulse.unloadModule(mic));
    ASSERT_EQ(pulse.pactl({"list", "short", "sources"}, &out), 0);
    EXPECT_EQ(out.find("\tmic\t"), std::string::npos);
}

}  // namespace
}  // namespace plumo::test
