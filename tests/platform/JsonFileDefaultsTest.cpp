/*
 * Checks the JSON-file-backed settings store from outside. Values written through one
 * JsonFileDefaults are read back, with their types, by a second instance on the same path. A write
 * replaces the file instead of editing it. A file whose contents are not a valid object is renamed
 * aside, with one log line, and the store starts empty. A missing file stays missing until
 * something is written. Each test makes its own TempDir, so no state passes between tests.
 */
#include "platform/JsonFileDefaults.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace plumo::test {
namespace {

namespace fs = std::filesystem;

// Lists the bare names in a folder. They are sorted so that comparisons do not depend on the order
// in which directory_iterator yields entries.
std::vector<fs::path> folderContents(const fs::path& folder) {
    std::vector<fs::path> items;
    for (const auto& entry : fs::directory_iterator(folder)) items.push_back(entry.path().filename());
    std::sort(items.begin(), items.end());
    return items;
}

TEST(JsonFileDefaults, EveryValueKeepsItsTypeAcrossARestart) {
    TempDir dir;
    const fs::path file = dir / "plumo" / "defaults.json";  // the folder does not exist yet
    // Text that looks like a bool, empty text and empty data, and bytes outside printable ASCII
    // are the values a typed store could turn into another type on reload. The double 3.0 must
    // come back equal to itself.
    const std::pair<const char*, DefaultsValue> values[] = {
        {"text", std::string("en-US")},
        {"textThatLooksBoolean", std::string("true")},
        {"emptyText", std::string()},
        {"unicode", std::string("Zoë \"quoted\"\n")},
        {"yes", true},
        {"no", false},
        {"number", 2.5},
        {"wholeNumber", 3.0},
        {"data", Bytes{0x00, 0xff, '[', ']', 0x7f}},
        {"emptyData", Bytes{}},
    };
    {
        // Ending this instance before the next one opens stands for quitting, so the reload sees
        // only what reached the file.
        JsonFileDefaults defaults(file);
        for (const auto& [key, value] : values) defaults.setObject(key, value);
        defaults.setString("removed", "gone");
        // Setting and then removing a key checks that a removal reaches the file as well as
        // memory.
        defaults.removeObject("removed");
    }

    JsonFileDefaults restarted(file);
    // Every value must compare equal, type included, to what was set before the restart.
    for (const auto& [key, value] : values) EXPECT_EQ(restarted.objectForKey(key), value) << key;
    EXPECT_EQ(restarted.objectForKey("removed"), std::nullopt);
    // The typed getters do not convert: a bool stored under "yes" yields no string, and the text
    // "true" does not read as true.
    EXPECT_EQ(restarted.stringForKey("yes"), std::nullopt);
    EXPECT_FALSE(restarted.boolForKey("textThatLooksBoolean"));
}

TEST(JsonFileDefaults, AWriteReplacesTheFileWholeAndLeavesNothingBeside) {
    TempDir dir;
    const fs::path file = dir / "defaults.json";
    JsonFileDefaults defaults(file);
    defaults.setString("first", "one");
    // A second name for the current file: a file rewritten in place would change under it too.
    fs::create_hard_link(file, dir / "before.json");
    const std::string before = readFile(file);

    defaults.setString("second", "two");

    // The hard link still holds the old bytes, so the new contents went to a new file under the
    // same name and the old one was not changed in place.
    EXPECT_EQ(readFile(dir / "before.json"), before);
    EXPECT_NE(readFile(file), before);
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(readFile(file))).isObject());
    // Only the two names remain, so the write left no temporary file in the folder.
    EXPECT_EQ(folderContents(dir.path()), (std::vector<fs::path>{"before.json", "defaults.json"}));
}

TEST(JsonFileDefaults, ADamagedFileIsSetAsideAndTheStoreStartsEmpty) {
    // The entries fail in different ways: not JSON, empty, not an object, a value of a form the
    // store does not take, a null, data that is not base64, a data object with an extra key, and
    // truncated text. Here each of them counts as damage to the whole file.
    const std::string damaged[] = {
        "not json at all",
        "",
        "[1, 2]",
        R"({"a": "fine", "b": [1]})",
        R"({"a": null})",
        R"({"a": {"data": "***not base64***"}})",
        R"({"a": {"data": "AA==", "extra": 1}})",
        R"({"a": "unterminated)",
    };
    for (const auto& contents : damaged) {
        SCOPED_TRACE(contents);
        TempDir dir;
        const fs::path file = dir / "defaults.json";
        writeFile(file, contents);
        // The capture starts before the store opens, so the one report made while reading is
        // caught.
        LogCapture log;

        JsonFileDefaults defaults(file);

        EXPECT_EQ(defaults.objectForKey("a"), std::nullopt);
        // Exactly one line is logged, and it goes to the system channel with the bracketed tag.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("system: [Plumo] ")) << log.lines()[0];
        auto items = folderContents(dir.path());
        ASSERT_EQ(items.size(), 1u);
        // The original name is gone and the only entry is the renamed copy. The test checks the
        // copy's prefix, not the rest of its name.
        EXPECT_TRUE(items[0].string().starts_with("defaults.json.damaged-")) << items[0];
        EXPECT_EQ(readFile(dir / items[0]), contents);

        // The next write starts a fresh file and leaves the damaged copy alone.
        defaults.setBool("launchAtLogin", true);
        // A second instance reads the key back, so the write made a valid file instead of patching
        // the damaged one.
        EXPECT_EQ(JsonFileDefaults(file).objectForKey("launchAtLogin"), DefaultsValue(true));
        EXPECT_EQ(readFile(dir / items[0]), contents);
    }
}

// Reading alone neither creates the file nor logs anything.
TEST(JsonFileDefaults, AMissingFileIsAnEmptyStoreAndIsNotCreatedByReading) {
    TempDir dir;
    LogCapture log;
    JsonFileDefaults defaults(dir / "defaults.json");
    EXPECT_EQ(defaults.objectForKey("anything"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "defaults.json"));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace plumo::test
