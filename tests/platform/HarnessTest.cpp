#include "support/Process.h"
#include "support/PulseServer.h"
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
