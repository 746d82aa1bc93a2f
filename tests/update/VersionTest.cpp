/*
 * Table tests for the version helpers: normalisation, numeric comparison, and the running app
 * version taken from the build settings.
 */
#include "update/Version.h"

#include "platform/BuildSettings.h"

#include <gtest/gtest.h>

namespace plumo {
namespace {

// The input is split on dots and empty parts are dropped. It is padded with "0" parts up to three,
// and each part is kept verbatim: "1..2." gives "1.2.0", "" gives "0.0.0", and " 1" keeps its
// space.
TEST(Version, NormalizedVersionHasAtLeastThreePartsAndKeepsEachPartAsItIs) {
    struct Case {
        const char* input;
        const char* expected;
    };
    for (auto c : {Case{"1.2", "1.2.0"}, Case{"2", "2.0.0"}, Case{"3", "3.0.0"}, Case{"", "0.0.0"},
                   Case{".", "0.0.0"}, Case{"1..2.", "1.2.0"}, Case{".1.2", "1.2.0"}, Case{"1.2.3", "1.2.3"},
                   Case{"1.2.3.4", "1.2.3.4"}, Case{"1.2.3.4.5", "1.2.3.4.5"}, Case{"1.2-beta", "1.2-beta.0"},
                   Case{"beta", "beta.0.0"}, Case{" 1", " 1.0.0"}, Case{"01.2", "01.2.0"}}) {
        EXPECT_EQ(normalizedVersion(c.input), c.expected) << '"' << c.input << '"';
    }
}

// Each part counts as a number only if the whole of it parses as a signed 64-bit integer; anything
// else counts as 0, as does a missing part. For example, "1.0x10" against "1.16" compares 0 with
// 16 and gives -1.
TEST(Version, CompareVersionsWalksSigned64BitPartsAndCountsAnythingElseAsZero) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const std::string twentyNines(20, '9');
    for (auto c : {
             Case{"1.2.10", "1.2.9", 1},
             Case{"1.2.9", "1.2.10", -1},
             Case{"1.10", "1.9", 1},
             Case{"1.2", "1.2.0.0", 0},
             Case{"1.0", "1.0.0", 0},
             Case{"1.2.0.1", "1.2", 1},
             Case{"1.-1", "1.0", -1},
             Case{"+2", "2", 0},
             Case{"x", "0", 0},
             Case{"1.2 ", "1.2.1", -1},  // "2 " is not a number: 0
             Case{"01.2", "1.2", 0},
             Case{"1.2.3-beta", "1.2.3", -1},
             Case{"1..2", "1.2", 0},  // empty parts vanish
             Case{"", "0.0.0", 0},
             Case{"0.0.1", "", 1},
             Case{"1.+", "1.0", 0},  // a lone sign
             Case{"1.-", "1.0", 0},
             Case{"1.+-1", "1.0", 0},  // two signs
             Case{"9223372036854775807", "9223372036854775806", 1},
             Case{"-9223372036854775808", "-9223372036854775807", -1},
             Case{"9223372036854775808", "0", 0},  // one past the 64-bit range
             Case{"1.0x10", "1.16", -1},
         }) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
    // Twenty nines overflow 64 bits, so the part counts as 0: equal to "1.0" and below "1.1".
    EXPECT_EQ(compareVersions("1." + twentyNines, "1.0"), 0);
    EXPECT_EQ(compareVersions("1." + twentyNines, "1.1"), -1);
}

TEST(Version, CurrentAppVersionIsTheBuildSettingUnchangedOrZero) {
    std::string setting = build::shortVersion;
    // An empty build setting gives "0.0.0"; any other setting is returned unchanged.
    EXPECT_EQ(currentAppVersion(), setting.empty() ? "0.0.0" : setting);
    // Against a running "0.0.0", any server version with one part above 0 is newer.
    EXPECT_EQ(compareVersions("0.0.1", "0.0.0"), 1);
    EXPECT_EQ(compareVersions("0.0.0.0", "0.0.0"), 0);
}

}  // namespace
}  // namespace plumo
