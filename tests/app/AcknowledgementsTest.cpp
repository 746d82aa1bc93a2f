// The Acknowledgements name every library the program links: each library the
// built binary asks the loader for (its NEEDED entries, which also make the
// package's dependencies) belongs to one row.

#include "ShellHarness.h"

#include "app/Popover.h"
#include "support/process/Process.h"
#include "views/PreferenceSections.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace plumo {
namespace {

// The row each library's file belongs to, by the start of its name.
const std::map<std::string, std::string> rowOfLibrary = {
    {"libQt6", "Qt"},
    {"libdnnl", "oneDNN"},
    {"libcurl", "libcurl"},
    {"libpulse", "PulseAudio"},
    {"libsoxr", "libsoxr"},
    {"libyyjson", "yyjson"},
    {"libevdev", "libevdev"},
    {"libwayland-client", "Wayland"},
    {"libxkbcommon", "xkbcommon"},
    {"libicu", "ICU"},
    {"libz.", "zlib"},
    {"libX11.", "libX11, libXi, libXtst, libXext"},
    {"libXi.", "libX11, libXi, libXtst, libXext"},
    {"libXtst.", "libX11, libXi, libXtst, libXext"},
    {"libXext.", "libX11, libXi, libXtst, libXext"},
    {"libxcb", "libxcb"},
    {"libudev", "libudev"},
    {"libgomp", "OpenMP runtime (libgomp)"},
    {"libstdc++", "GNU C++ Library"},
    {"libgcc_s", "GNU C++ Library"},
    {"libc.", "GNU C Library"},
    {"libm.", "GNU C Library"},
    {"libdbus", "D-Bus"},
};

// Every NEEDED entry of the built binary must map to an acknowledgement row that exists in the
// popup, and every row must link to an https page.
TEST(Acknowledgements, EveryLibraryTheProgramLinksHasItsRow) {
    std::string dynamic;
    ASSERT_EQ(test::runCommand({"readelf", "-d", std::string(PLUMO_BINARY_DIR) + "/bin/plumo"}, &dynamic), 0);
    std::set<std::string> needed;
    std::istringstream lines(dynamic);
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find("Shared library: [");
        if (open == std::string::npos)
            continue;
        // 17 is the length of "Shared library: [", so start points at the name's first character;
        // for "[libz.so.1]" the substring up to ']' is "libz.so.1".
        const auto start = open + 17;
        needed.insert(line.substr(start, line.find(']', start) - start));
    }
    // An empty set means either the output was not parsed or nothing was linked; the dump shows
    // which.
    ASSERT_FALSE(needed.empty()) << dynamic;

    test::ShellHarness shell;
    AppDelegate& delegate = shell.launch();
    shell.scheduler.runUntilIdle();
    // Selects the tab before opening the popup, then waits until the rows exist.
    delegate.menuBarView()->selectTab(2);
    delegate.statusItemClicked(StatusItem::Click::left);
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return !delegate.popover()->findChildren<AcknowledgementRow*>().isEmpty(); }));
    std::set<std::string> rows;
    for (auto* row : delegate.popover()->findChildren<AcknowledgementRow*>()) {
        rows.insert(row->text().toStdString());
        EXPECT_TRUE(row->link().isValid() && row->link().scheme() == QStringLiteral("https"))
            << row->text().toStdString() << " has no page";
    }
    for (const std::string& library : needed) {
        SCOPED_TRACE(library);
        std::string row;
        // Every matching prefix overwrites row, so the last match in key order wins; the trailing
        // dots keep "libc." from matching libcurl and "libz." from matching other libz names.
        for (const auto& [prefix, name] : rowOfLibrary) {
            if (library.rfind(prefix, 0) == 0)
                row = name;
        }
        // The loader, libpthread and libdl have no table entries and count as the GNU C Library.
        if (library.rfind("ld-linux", 0) == 0 || library.rfind("libpthread", 0) == 0 ||
            library.rfind("libdl", 0) == 0)
            row = "GNU C Library";
        // An empty row means no prefix matched, so a new dependency needs both a table entry and a
        // row.
        EXPECT_FALSE(row.empty()) << "a library no row names";
        EXPECT_TRUE(rows.contains(row)) << "no row \"" << row << "\"";
    }
    // What Qt's X11 platform plugin loads, and what is built into the program.
    for (const char* loaded : {"libxcb", "yyjson", "Wayland protocols"})
        EXPECT_TRUE(rows.contains(loaded)) << loaded;
    delegate.popover()->performClose();
}

}  // namespace
}  // namespace plumo
