/*
 * Tests the file helpers: atomic writes, the autostart entry writer and the log sink. Each file
 * test works inside its own TempDir. The log test installs a capturing sink and clears it again
 * before asserting.
 */
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/XdgAutostartLoginItem.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace plumo {
namespace {

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
    test::TempDir dir;
    // The nested folders do not exist yet; the write has to create them.
    auto path = dir / "nested/folder/file.json";
    ASSERT_TRUE(writeFileAtomically(path, "first").ok());
    ASSERT_TRUE(writeFileAtomically(path, "second").ok());
    EXPECT_EQ(test::readFile(path), "second");
    // After two writes the folder holds only the file, so no temporary copy is left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Owner read and write only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ReportsAFolderItCannotCreate) {
    test::TempDir dir;
    // A plain file sits where a folder is needed, so creating the path must fail and name it.
    test::writeFile(dir / "blocker", "a file where a folder should be");
    auto written = writeFileAtomically(dir / "blocker/file", "x");
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().description.find("blocker"), std::string::npos);
}

TEST(XdgAutostartLoginItem, WritesAndRemovesTheEntry) {
    test::TempDir dir;
    auto entry = dir / "autostart/plumo.desktop";
    // The path contains a space, so the Exec value has to be quoted.
    XdgAutostartLoginItem item(entry, "/opt/My Apps/plumo");
    ASSERT_TRUE(item.registerItem().ok());
    auto text = test::readFile(entry);
    EXPECT_NE(text.find("Exec=\"/opt/My Apps/plumo\"\n"), std::string::npos);
    EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
    ASSERT_TRUE(item.unregisterItem().ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(item.unregisterItem().ok());  // removing an absent entry is not an error
}

TEST(XdgAutostartLoginItem, FailureCarriesAReadableDescription) {
    test::TempDir dir;
    // A file named autostart blocks the folder, and the error text must mention the login item.
    test::writeFile(dir / "autostart", "not a folder");
    XdgAutostartLoginItem item(dir / "autostart/plumo.desktop", "/usr/bin/plumo");
    auto result = item.registerItem();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().description.find("login item"), std::string::npos);
}

TEST(Log, LinesAreWrittenVerbatimEvenWithFormatDirectives) {
    std::vector<std::pair<std::string, std::string>> lines;
    setLogSink([&](std::string_view channel, std::string_view line) { lines.emplace_back(channel, line); });
    // The directives must reach the sink untouched, not be read as a format string.
    systemLog("[Plumo] 100% %s %n done");
    printLine("[SystemAudio] Failed to set volume: -3");
    // Cleared before the asserts, because a failed ASSERT returns early and would leave the sink
    // pointing at the dead local vector.
    setLogSink({});
    ASSERT_EQ(lines.size(), 2u);
    // systemLog goes to the "system" channel, and printLine goes to "stdout".
    EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"system", "[Plumo] 100% %s %n done"}));
    EXPECT_EQ(lines[1].first, "stdout");
}

}  // namespace
}  // namespace plumo
