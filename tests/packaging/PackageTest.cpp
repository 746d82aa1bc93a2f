// The Debian package as a user gets it: built from this build tree (by the
// Package.Build step before these tests), checked by Debian's own tools,
// unpacked into a scratch root and started from there.

#include "core/TranscriptionManager.h"
#include "platform/BuildSettings.h"
#include "support/Eventually.h"
#include "support/ModelWriter.h"
#include "support/TempDir.h"
#include "support/process/Process.h"
#include "support/sound/PulseServer.h"
#include "support/x11/TrayHost.h"
#include "support/x11/XvfbServer.h"
#include "update/Version.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace plumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path packageFolder = fs::path(PLUMO_BINARY_DIR) / "package-test";

fs::path packageFile() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(packageFolder, ec)) {
        if (entry.path().extension() == ".deb")
            return entry.path();
    }
    return {};
}

std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    std::string out;
    const int code = test::runCommand(argv, &out);
    if (status)
        *status = code;
    return out;
}

std::string field(const std::string& name) {
    std::string value = run({"dpkg-deb", "-f", packageFile().string(), name});
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The package unpacked into a fresh scratch root.
struct Unpacked {
    test::TempDir root;
    Unpacked() {
        EXPECT_EQ(test::runCommand({"dpkg-deb", "-x", packageFile().string(), root.path().string()}), 0);
    }
};

// Every file and link below `root`, as paths relative to it (folders left out).
std::set<std::string> filesBelow(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink())
            files.insert(fs::relative(entry.path(), root).string());
    }
    return files;
}

class Package : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(packageFile().empty()) << "no package in " << packageFolder; }
};

TEST_F(Package, LintianReportsNoErrorOrWarning) {
    int status = -1;
    // Overrides come from the package itself (usr/share/lintian/overrides/plumo).
    const std::string report = run(
        {"lintian", "--fail-on", "error,warning", "--no-tag-display-limit", packageFile().string()}, &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("E: "), std::string::npos) << report;
    EXPECT_EQ(report.find("W: "), std::string::npos) << report;
}

TEST_F(Package, HoldsTheApplicationFilesUnderTheirIds) {
    Unpacked unpacked;
    const auto files = filesBelow(unpacked.root.path());
    for (const char* expected : {
             "usr/bin/plumo",
             "usr/share/applications/com.plumo.Plumo.desktop",
             "usr/share/metainfo/com.plumo.Plumo.metainfo.xml",
             "usr/share/icons/hicolor/scalable/apps/com.plumo.Plumo.svg",
             "usr/lib/udev/rules.d/70-plumo-input.rules",
             "usr/share/doc/plumo/copyright",
             "usr/share/doc/plumo/changelog.gz",
             "usr/share/man/man1/plumo.1.gz",
         }) {
        EXPECT_TRUE(files.count(expected)) << expected;
    }
    EXPECT_TRUE(fs::is_directory(unpacked.root / "usr/share/plumo/Models.bundle"));

    // PNG icons drawn at the size their folder names, for every size from 16 to 256.
    const QImage svgDrawn(QString::fromStdString(
        (unpacked.root / "usr/share/icons/hicolor/256x256/apps/com.plumo.Plumo.png").string()));
    ASSERT_FALSE(svgDrawn.isNull());
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string name = std::to_string(size) + "x" + std::to_string(size);
        const QImage icon(QString::fromStdString(
            (unpacked.root / ("usr/share/icons/hicolor/" + name + "/apps/com.plumo.Plumo.png")).string()));
        ASSERT_FALSE(icon.isNull()) << name;
        EXPECT_EQ(icon.size(), QSize(size, size)) << name;
        // Transparent corners, an opaque middle: the tile, not an empty or square picture.
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << name;
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255) << name;
    }

    // The rule file is the repository's, byte for byte.
    EXPECT_EQ(test::readFile(unpacked.root / "usr/lib/udev/rules.d/70-plumo-input.rules"),
              test::readFile(fs::path(PLUMO_SOURCE_DIR) / "resources/70-plumo-input.rules"));
}

TEST_F(Package, DesktopEntryAndMetadataPassTheirValidators) {
    Unpacked unpacked;
    const auto desktop = unpacked.root / "usr/share/applications/com.plumo.Plumo.desktop";
    const auto metainfo = unpacked.root / "usr/share/metainfo/com.plumo.Plumo.metainfo.xml";
    int status = -1;
    std::string out = run({"desktop-file-validate", desktop.string()}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(out.empty()) << out;
    out = run({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()}, &status);
    EXPECT_EQ(status, 0) << out;
    const std::string text = test::readFile(desktop);
    EXPECT_NE(text.find("\nIcon=com.plumo.Plumo\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=plumo\n"), std::string::npos) << text;
}

// One version everywhere: the package, its AppStream release, the program's own
// version and the one the update check compares.
TEST_F(Package, EveryVersionIsTheProjectVersion) {
    const std::string version = build::shortVersion;
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(field("Version"), version);
    EXPECT_EQ(currentAppVersion(), version);
    EXPECT_NE(packageFile().filename().string().find("plumo_" + version + "_"), std::string::npos);
    Unpacked unpacked;
    const std::string metainfo =
        test::readFile(unpacked.root / "usr/share/metainfo/com.plumo.Plumo.metainfo.xml");
    std::smatch release;
    ASSERT_TRUE(std::regex_search(metainfo, release, std::regex("<release version=\"([^\"]*)\"")));
    EXPECT_EQ(release[1].str(), version);
    std::string changelog;
    test::runCommand({"zcat", (unpacked.root / "usr/share/doc/plumo/changelog.gz").string()}, &changelog);
    EXPECT_EQ(changelog.rfind("plumo (" + version + ") ", 0), 0u) << changelog;
}

TEST_F(Package, DependsOnWhatTheProgramLinksAndLoads) {
    const std::string depends = field("Depends");
    // From the binary, through dpkg-shlibdeps.
    for (const char* library :
         {"libqt6widgets6", "libpulse0", "libsoxr0", "libdnnl", "libcurl4", "libx11-6", "libc6"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    // Loaded at run time without being linked.
    EXPECT_NE(depends.find("qt6-qpa-plugins"), std::string::npos) << depends;
    // The private yyjson is in the package, not a dependency Debian 12 could not meet.
    EXPECT_EQ(depends.find("yyjson"), std::string::npos) << depends;
    EXPECT_NE(field("Recommends").find("pulseaudio | pipewire-pulse"), std::string::npos);
}

// `make install` runs `cmake --install` into /usr/local by default: the same files
// as the package's /usr, below the other prefix.
TEST_F(Package, MakeInstallPutsTheSameFilesInPlace) {
    Unpacked unpacked;
    test::TempDir destdir;
    std::string out;
    ASSERT_EQ(test::runCommand({"env", "DESTDIR=" + destdir.path().string(), "cmake", "--install",
                                PLUMO_BINARY_DIR, "--prefix", "/usr/local"},
                               &out),
              0)
        << out;
    const auto installed = filesBelow(destdir / "usr/local");
    EXPECT_EQ(installed, filesBelow(unpacked.root / "usr"));
    EXPECT_EQ(filesBelow(destdir.path()).size(), installed.size()) << "files outside the prefix";
}

// The maintainer scripts apply the input rule where udev runs, and do nothing
// (successfully) where it does not.
TEST_F(Package, MaintainerScriptsReloadUdevOnlyWhereItRuns) {
    test::TempDir control;
    ASSERT_EQ(test::runCommand({"dpkg-deb", "-e", packageFile().string(), control.path().string()}), 0);
    struct Case {
        const char* script;
        const char* action;
        const char* udev;  // "running", "stopped" or "absent"
        bool applies;
    };
    for (const Case& c : {
             Case{"postinst", "configure", "running", true},
             Case{"postinst", "configure", "stopped", false},
             Case{"postinst", "configure", "absent", false},
             Case{"postrm", "remove", "running", true},
             Case{"postrm", "purge", "running", false},
             Case{"postrm", "remove", "absent", false},
         }) {
        SCOPED_TRACE(std::string(c.script) + " " + c.action + " with udev " + c.udev);
        test::TempDir bin;
        const auto log = bin / "calls";
        if (std::string(c.udev) != "absent") {
            test::writeFile(bin / "udevadm", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n" +
                                                 (std::string(c.udev) == "running"
                                                      ? "exit 0\n"
                                                      : "case \"$*\" in *--ping*) exit 1;; esac\nexit 0\n"));
            fs::permissions(bin / "udevadm", fs::perms::owner_all);
        }
        std::string out;
        const int status = test::runCommand({"env", "PATH=" + bin.path().string() + ":/usr/bin:/bin", "sh",
                                             (control / c.script).string(), c.action},
                                            &out);
        EXPECT_EQ(status, 0) << out;
        const std::string calls = fs::exists(log) ? test::readFile(log) : "";
        if (c.applies) {
            EXPECT_NE(calls.find("control --reload-rules"), std::string::npos) << calls;
            EXPECT_NE(calls.find("trigger --action=change --subsystem-match=input"), std::string::npos)
                << calls;
            EXPECT_NE(calls.find("--sysname-match=uinput"), std::string::npos) << calls;
        } else {
            EXPECT_EQ(calls.find("reload"), std::string::npos) << calls;
            EXPECT_EQ(calls.find("trigger"), std::string::npos) << calls;
        }
    }
}

// ---- The installed program, started from the scratch root ----

using test::click;
using test::Window;
using test::windowSized;

// The installed program may take longer to come up than the build tree's.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds timeout = 15s) {
    return test::waitFor(done, timeout);
}

TEST_F(Package, InstalledProgramRunsInTheTrayFromItsOwnFolders) {
    Unpacked unpacked;
    const fs::path program = unpacked.root / "usr/bin/plumo";
    // A small model where the program ships one: recording can only start when the
    // program has found its own share/plumo.
    ASSERT_TRUE(writeFixedTextModel(
        unpacked.root / "usr/share/plumo/Models.bundle" / TranscriptionManager::shippedModelName,
        " hello world"));

    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(pulse.addSpeakersAndMicrophone());
    const auto speakersMuted = [&] { return pulse.sinkMuted("speakers"); };

    test::XvfbServer display;
    ASSERT_TRUE(display.ok());
    test::TempDir home;
    const auto runtime = home / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    test::TrayHost tray((home / "tray.log").string());
    ASSERT_TRUE(tray.ok());
    test::Process plumo(
        {"env", "QT_QPA_PLATFORM=xcb", "HOME=" + home.path().string(),
         "XDG_CONFIG_HOME=" + (home / ".config").string(),
         "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
         "XDG_CURRENT_DESKTOP=", "PLUMO_UPDATE_BASE_URL=http://127.0.0.1:1", "HF_ENDPOINT=http://127.0.0.1:1",
         "PULSE_SERVER=" + pulse.serverAddress(), program.string()},
        (home / "plumo.log").string());

    // Its icon in the tray host's first slot; a click opens the popup under it.
    ASSERT_TRUE(waitFor([] { return windowSized(24, 24).has_value(); }))
        << test::readFile(home / "plumo.log");
    click(12, 12);
    const auto popup = [] { return windowSized(340, 520); };
    ASSERT_TRUE(waitFor([&] { return popup().has_value(); })) << test::readFile(home / "plumo.log");
    const Window at = *popup();
    // The window class names the menu entry, so the desktop shows its name and icon.
    std::string windowClass;
    test::runCommand({"xprop", "-id", at.id, "WM_CLASS"}, &windowClass);
    EXPECT_NE(windowClass.find("\"com.plumo.Plumo\""), std::string::npos) << windowClass;

    // The record button works once the shipped model has loaded.
    ASSERT_TRUE(waitFor(
        [&] {
            click(at.x + at.width / 2, at.y + 88);
            return waitFor(speakersMuted, 1s);
        },
        30s))
        << test::readFile(home / "plumo.log");
    click(at.x + at.width / 2, at.y + 88);  // stops it again
    ASSERT_TRUE(waitFor([&] { return !speakersMuted(); }));

    // Settings → "Launch at login": the entry starts the installed program. The
    // switch is found from the page's end, below which only the About and
    // Acknowledgements cards lie: all the way down, then up notch by notch until a
    // click at the switch's place writes the entry.
    click(at.x + 278, at.y + 34);
    std::this_thread::sleep_for(1s);
    const auto entry = home / ".config/autostart/plumo.desktop";
    bool written = false;
    for (int notches = 8; notches <= 40 && !written; notches += 2) {
        test::runCommand({"xdotool", "mousemove", std::to_string(at.x + 30), std::to_string(at.y + 300), "click",
                          "--repeat", "60", "--delay", "20", "5"});
        test::runCommand({"xdotool", "click", "--repeat", std::to_string(notches), "--delay", "20", "4"});
        std::this_thread::sleep_for(500ms);
        click(at.x + 290, at.y + 90);
        written = waitFor([&] { return fs::exists(entry); }, 1s);
    }
    ASSERT_TRUE(written) << test::readFile(home / "plumo.log");
    const std::string text = test::readFile(entry);
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << text;
    std::string out;
    EXPECT_EQ(test::runCommand({"desktop-file-validate", entry.string()}, &out), 0) << out;
}

}  // namespace
}  // namespace plumo
