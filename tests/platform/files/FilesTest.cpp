/*
 * Tests three file helpers: writeFileAtomically, which creates missing folders and replaces a file
 * whole; XdgAutostartLoginItem, which writes and removes a desktop entry in an autostart folder;
 * and the log functions, which have a replaceable sink. The desktop-entry tests check the text
 * with desktop-file-validate. For most paths they also start the entry through gio, to prove the
 * Exec line reads back as the same program path. Those tests need both tools on the PATH.
 */
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/files/XdgAutostartLoginItem.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/process/Process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace plumo {
namespace {

using namespace std::chrono_literals;

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
    test::TempDir dir;
    // Two folders that do not exist yet, so the first write must create them.
    auto path = dir / "nested/folder/file.json";
    ASSERT_TRUE(writeFileAtomically(path, "first").ok());
    ASSERT_TRUE(writeFileAtomically(path, "second").ok());
    EXPECT_EQ(test::readFile(path), "second");
    int entries = 0;
    // Only the file itself may remain, so a leftover temporary would raise the count.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the permission bits are compared: the owner may read and write, and group and others
    // get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ReportsAFolderItCannotCreate) {
    test::TempDir dir;
    // A regular file in the folder's place makes creating the parent fail.
    test::writeFile(dir / "blocker", "a file where a folder should be");
    auto written = writeFileAtomically(dir / "blocker/file", "x");
    ASSERT_FALSE(written.ok());
    // The error text names the part of the path at fault.
    EXPECT_NE(written.error().description.find("blocker"), std::string::npos);
}

TEST(XdgAutostartLoginItem, WritesAndRemovesTheEntry) {
    test::TempDir dir;
    auto entry = dir / "autostart/plumo.desktop";
    // The program path holds a space, so the Exec line must quote it.
    XdgAutostartLoginItem item(entry, "/opt/My Apps/plumo");
    ASSERT_TRUE(item.registerItem().ok());
    auto text = test::readFile(entry);
    EXPECT_NE(text.find("Exec=\"/opt/My Apps/plumo\"\n"), std::string::npos);
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=com.plumo.Plumo\n"), std::string::npos);
    std::string out;
    // desktop-file-validate exits with 0 for a valid entry. Its output is shown on failure.
    EXPECT_EQ(test::runCommand({"desktop-file-validate", entry.string()}, &out), 0) << out;
    ASSERT_TRUE(item.unregisterItem().ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(item.unregisterItem().ok());  // removing an absent entry is not an error
}

// The Exec line for program paths holding each character that desktop entries
// quote or escape. Desktop-file-validate accepts every entry; GLib's launcher (gio)
// reads the path back and starts the program, except with `%`, which GLib 2.74
// looks up before it undoes `%%` (other launchers take it as written here).
TEST(XdgAutostartLoginItem, ExecQuotesEveryPathTheDesktopEntryWay) {
    struct Case {
        std::string folder;
        std::string exec;
        bool launchableByGio;
    };
    // Each row gives a folder name, the expected Exec value with <dir> for the temporary folder,
    // and whether gio should run it. A backslash in a path is doubled once by the entry's quoting
    // rule and again by its string escaping, so the four backslashes in the file appear as eight
    // in the C++ literal.
    for (const Case& c : {
             Case{"plain", "\"<dir>/plain/prog\"", true},
             Case{"with space", "\"<dir>/with space/prog\"", true},
             Case{"back\\slash", "\"<dir>/back\\\\\\\\slash/prog\"", true},
             Case{"100%", "\"<dir>/100%%/prog\"", false},
             Case{"%f", "\"<dir>/%%f/prog\"", false},
             Case{"double\"quote", "\"<dir>/double\\\\\"quote/prog\"", true},
             Case{"single'quote", "\"<dir>/single'quote/prog\"", true},
             Case{"dollar$HOME", "\"<dir>/dollar\\\\$HOME/prog\"", true},
             Case{"back`tick`", "\"<dir>/back\\\\`tick\\\\`/prog\"", true},
             Case{"Dictée ünïcødé 語", "\"<dir>/Dictée ünïcødé 語/prog\"", true},
             Case{"tab\there", "\"<dir>/tab\\there/prog\"", true},
         }) {
        SCOPED_TRACE(c.folder);
        test::TempDir dir;
        const auto program = dir / c.folder / "prog";
        const auto ran = dir / "ran";
        // The script writes its own $0 to ran, which records the path the launcher actually used.
        test::writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + ran.string() + "'\n");
        // owner_all makes the script executable by its owner.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const auto entry = dir / "autostart/plumo.desktop";
        ASSERT_TRUE(XdgAutostartLoginItem(entry, program).registerItem().ok());

        std::string expected = c.exec;
        // Puts the real temporary folder in place of the five-character <dir> marker.
        expected.replace(expected.find("<dir>"), 5, dir.path().string());
        const std::string text = test::readFile(entry);
        EXPECT_NE(text.find("\nExec=" + expected + "\n"), std::string::npos) << text;
        std::string out;
        EXPECT_EQ(test::runCommand({"desktop-file-validate", entry.string()}, &out), 0) << out;
        if (c.launchableByGio) {
            // gio launch only starts the program, so the file it writes is polled for up to 10 s,
            // every 20 ms.
            EXPECT_EQ(test::runCommand({"gio", "launch", entry.string()}, &out), 0) << out;
            EXPECT_TRUE(test::eventually([&] { return test::readFile(ran) == program.string(); }, 10s, 20ms))
                << test::readFile(ran);
        }
    }
}

TEST(XdgAutostartLoginItem, APathThatIsNotUtf8IsRefusedWithAReason) {
    test::TempDir dir;
    const auto entry = dir / "autostart/plumo.desktop";
    // The bytes 0xff and 0xfe never occur in UTF-8, so this path cannot be written into a desktop
    // entry.
    auto result = XdgAutostartLoginItem(entry, dir / "bad\xff\xfename/prog").registerItem();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("not UTF-8"), std::string::npos) << result.error().description;
    // A refused path leaves no entry behind.
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(XdgAutostartLoginItem, FailureCarriesAReadableDescription) {
    test::TempDir dir;
    // A file named autostart takes the place of the folder the entry would go in.
    test::writeFile(dir / "autostart", "not a folder");
    XdgAutostartLoginItem item(dir / "autostart/plumo.desktop", "/usr/bin/plumo");
    auto result = item.registerItem();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("login item"), std::string::npos);
}

TEST(Log, LinesAreWrittenVerbatimEvenWithFormatDirectives) {
    std::vector<std::pair<std::string, std::string>> lines;
    // The sink receives each line with its channel name. Setting an empty function afterwards
    // replaces the capturing sink.
    setLogSink([&](std::string_view channel, std::string_view line) { lines.emplace_back(channel, line); });
    // The percent signs must come through unchanged, so the text is never used as a format string.
    systemLog("[Plumo] 100% %s %n done");
    printLine("[SystemAudio] Failed to set volume: -3");
    setLogSink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"system", "[Plumo] 100% %s %n done"}));
    // printLine goes to the stdout channel, while systemLog went to system.
    EXPECT_EQ(lines[1].first, "stdout");
}

}  // namespace
}  // namespace plumo
