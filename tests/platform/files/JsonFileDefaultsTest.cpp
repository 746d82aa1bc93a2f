/*
 * Tests JsonFileDefaults, a typed key-value store kept as one JSON object in a file. Given a
 * scheduler, the store writes on its own queue and flush waits for that queue. Without one, as in
 * most tests here, the file is already written when a setter returns. At start the store removes
 * its own interrupted temporaries, sets aside a file that is not one JSON object, keeps values of
 * unknown form key by key, and runs on in memory without writing over a path it could not read.
 * Problems reach a handler given to setProblemHandler, even one found before the handler was set,
 * and are also returned by problem().
 */
#include "platform/files/JsonFileDefaults.h"

#include "fakes/VirtualScheduler.h"
#include "platform/AtomicFile.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <functional>

namespace plumo::test {
namespace {

namespace fs = std::filesystem;

// Sorted bare names, so comparisons do not depend on the order directory entries come in.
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
    // are the values a typed reload could turn into another type.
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
        // Closing this instance before the next one opens stands for quitting and starting again.
        JsonFileDefaults defaults(file);
        for (const auto& [key, value] : values) defaults.setObject(key, value);
        defaults.setString("removed", "gone");
        defaults.removeObject("removed");
    }

    JsonFileDefaults restarted(file);
    // Equality here includes the type, so a double or bytes coming back as text would fail.
    for (const auto& [key, value] : values) EXPECT_EQ(restarted.objectForKey(key), value) << key;
    EXPECT_EQ(restarted.objectForKey("removed"), std::nullopt);
    // The getters never convert: a bool yields no string, and the text "true" is not true.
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

    // The hard link keeps the old bytes, so the new contents went to a new file under the same
    // name.
    EXPECT_EQ(readFile(dir / "before.json"), before);
    EXPECT_NE(readFile(file), before);
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(readFile(file))).isObject());
    EXPECT_EQ(folderContents(dir.path()), (std::vector<fs::path>{"before.json", "defaults.json"}));
}

TEST(JsonFileDefaults, ADamagedFileIsSetAsideAndTheStoreStartsEmpty) {
    // Only contents that are not one JSON object count as damage here. Values of unknown form
    // inside a valid object are kept, as the next test shows.
    const std::string damaged[] = {
        "not json at all", "", "[1, 2]", "null", R"({"a": "unterminated)", R"({"a": 1} trailing)",
    };
    for (const auto& contents : damaged) {
        SCOPED_TRACE(contents);
        TempDir dir;
        const fs::path file = dir / "defaults.json";
        writeFile(file, contents);
        LogCapture log;

        JsonFileDefaults defaults(file);

        EXPECT_EQ(defaults.objectForKey("a"), std::nullopt);
        ASSERT_EQ(log.lines().size(), 1u);
        // Exactly one line goes to the system channel, with the bracketed tag.
        EXPECT_TRUE(log.lines()[0].starts_with("system: [Plumo] ")) << log.lines()[0];
        auto items = folderContents(dir.path());
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].string().starts_with("defaults.json.damaged-")) << items[0];
        EXPECT_EQ(readFile(dir / items[0]), contents);
        // Told to the user too, with where the old file went (the history in it is gone from view).
        std::vector<std::string> told;
        // The damage was found in the constructor, before any handler existed. Setting a handler
        // delivers it at once, and only once.
        defaults.setProblemHandler([&](const std::string& problem) { told.push_back(problem); });
        ASSERT_EQ(told.size(), 1u);
        // The message names both the original path and the path of the copy set aside.
        EXPECT_EQ(told[0], "Plumo's settings file " + file.string() + " was damaged. It was set aside as " +
                               (dir / items[0]).string() +
                               "; Plumo started with the default settings and an empty history.");

        // The next write starts a fresh file and leaves the damaged copy alone.
        defaults.setBool("launchAtLogin", true);
        // A second instance reads the key, so the write made a fresh, valid file.
        EXPECT_EQ(JsonFileDefaults(file).objectForKey("launchAtLogin"), DefaultsValue(true));
        EXPECT_EQ(readFile(dir / items[0]), contents);
    }
}

// A value of a form the store does not know is that key's problem alone.
TEST(JsonFileDefaults, AValueOfAnUnknownFormIsMissingForItsKeyAlone) {
    // Each row's raw JSON is spliced in as the value of "odd", between two readable keys.
    const std::pair<const char*, const char*> unknown[] = {
        {"null", "null"},
        {"an array", "[1,\"two\"]"},
        {"another object", R"({"future":"format"})"},
        {"data that is not base64", R"({"data":"***not base64***"})"},
        {"data with more", R"({"data":"AA==","extra":1})"},
    };
    for (const auto& [name, json] : unknown) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path file = dir / "defaults.json";
        writeFile(file, std::string(R"({"kept": "yes", "odd": )") + json + R"(, "flag": true})");
        LogCapture log;

        JsonFileDefaults defaults(file);

        EXPECT_EQ(defaults.stringForKey("kept"), "yes");
        EXPECT_TRUE(defaults.boolForKey("flag"));
        EXPECT_EQ(defaults.objectForKey("odd"), std::nullopt);
        // holdsUnreadableValue tells an unknown value apart from an absent key, which objectForKey
        // alone cannot do.
        EXPECT_TRUE(defaults.holdsUnreadableValue("odd"));
        EXPECT_FALSE(defaults.holdsUnreadableValue("kept"));
        EXPECT_EQ(defaults.problem(), std::nullopt) << "nothing set aside, nothing to tell";
        EXPECT_EQ(folderContents(dir.path()), std::vector<fs::path>{"defaults.json"});
        // One log line names the key.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("\"odd\" has a form Plumo does not know"), std::string::npos)
            << log.lines()[0];

        // Saving another key keeps it as it was; a copy of it can be kept aside.
        defaults.setString("kept", "still");
        // The unknown value must survive a rewrite of the file. Both sides are compared as parsed
        // JSON; the expected one is wrapped in an array because fromJson accepts only an object or
        // an array at the top.
        auto reread = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(file))).object();
        EXPECT_EQ(reread.value("odd"), QJsonDocument::fromJson(QByteArray("[") + json + "]").array()[0]);
        // keepCopy writes the raw value into a file beside the settings file and returns that
        // file's path.
        auto copy = defaults.keepCopy("odd");
        ASSERT_TRUE(copy) << copy.error().description;
        EXPECT_EQ(fs::path(copy.value()).parent_path(), dir.path());
        EXPECT_TRUE(fs::path(copy.value()).filename().string().starts_with("defaults.json.odd.damaged-"));
        // The copy holds the value's JSON, equal to the row's text.
        EXPECT_EQ(readFile(copy.value()), json);

        // Writing the key replaces it.
        defaults.setBool("odd", false);
        EXPECT_FALSE(defaults.holdsUnreadableValue("odd"));
        EXPECT_EQ(JsonFileDefaults(file).objectForKey("odd"), DefaultsValue(false));
    }
}

// One copy for one value: the same bytes copied again (at a later start, say) find
// the copy kept before; other bytes get a copy of their own, never the same name.
TEST(JsonFileDefaults, ACopyOfDataIsItsBytesAndOneValueIsCopiedOnce) {
    TempDir dir;
    JsonFileDefaults defaults(dir / "defaults.json");
    // The copy of data holds the decoded bytes, not the base64 text stored in the JSON.
    defaults.setData("history", Bytes{'[', '1', ']'});
    auto first = defaults.keepCopy("history");
    // A second instance stands for a later start. Copying the same bytes again returns the earlier
    // copy instead of making another.
    auto again = JsonFileDefaults(dir / "defaults.json").keepCopy("history");
    // Changed bytes get a copy under a name of their own.
    defaults.setData("history", Bytes{'[', '2', ']'});
    auto second = defaults.keepCopy("history");
    ASSERT_TRUE(first && again && second);
    EXPECT_EQ(first.value(), again.value());
    EXPECT_NE(first.value(), second.value());
    EXPECT_EQ(readFile(first.value()), "[1]");
    EXPECT_EQ(readFile(second.value()), "[2]");
    // The settings file plus two copies make three entries, so the repeated copy made no new file.
    EXPECT_EQ(folderContents(dir.path()).size(), 3u);
    // An absent key yields no copy, and the result converts to false.
    EXPECT_FALSE(defaults.keepCopy("absent"));
}

TEST(JsonFileDefaults, AMissingFileIsAnEmptyStoreAndIsNotCreatedByReading) {
    TempDir dir;
    LogCapture log;
    JsonFileDefaults defaults(dir / "defaults.json");
    EXPECT_EQ(defaults.objectForKey("anything"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "defaults.json"));
    EXPECT_TRUE(log.lines().empty());
}

// What a folder holds, with each link shown as "name -> target".
std::vector<std::string> describe(const fs::path& folder) {
    std::vector<std::string> items;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // is_symlink looks at the entry itself, so a broken or looping link is still listed with
        // its target.
        if (entry.is_symlink())
            name += " -> " + fs::read_symlink(entry.path()).string();
        items.push_back(name);
    }
    std::sort(items.begin(), items.end());
    return items;
}

TEST(JsonFileDefaults, AFileThatCannotBeReadIsNotDamageAndIsNeverWrittenOver) {
    // Each case puts something at the file's path that exists but cannot be read as settings,
    // together with the text the report must contain.
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        const char* reason;  // part of the problem
    };
    std::vector<Case> cases = {
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }, "it is a folder"},
        {"a broken link", [](const fs::path& file) { fs::create_symlink("gone.json", file); },
         "it is a link to gone.json"},
        {"a link to itself", [](const fs::path& file) { fs::create_symlink(file.filename(), file); },
         "it is a link to"},
        {"a pipe that nothing writes to",
         [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"a device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "it is not a regular file"},
        {"larger than the largest file Plumo writes",
         [](const fs::path& file) {
             // The file starts as valid JSON, so only its size, one byte over largestDefaultsFile,
             // can be the reason.
             writeFile(file, "{}");
             fs::resize_file(file, largestDefaultsFile + 1);  // sparse: nothing written
         },
         "it is larger than 96 MiB"},
    };
    if (::geteuid() != 0) {  // permissions do not stop root
        cases.push_back({"no permission",
                         [](const fs::path& file) {
                             writeFile(file, R"({"sourceLanguage": "de"})");
                             // With no permission bits, opening for reading fails, and the reason
                             // carries the system's error text.
                             fs::permissions(file, fs::perms::none);
                         },
                         "Permission denied"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "defaults.json";
        c.make(file);
        // A snapshot of the folder, link targets included, to show that nothing beside the file or
        // behind a link changed.
        const auto before = describe(dir.path());
        LogCapture log;
        std::vector<std::string> told;

        JsonFileDefaults defaults(file);
        defaults.setProblemHandler([&](const std::string& problem) { told.push_back(problem); });
        // Two writes, so that the second shows writes stay held back and the problem is not told
        // again.
        defaults.setString("sourceLanguage", "fr");
        defaults.setString("sourceLanguage", "it");

        EXPECT_EQ(defaults.stringForKey("sourceLanguage"), "it");  // runs on in memory
        EXPECT_EQ(describe(dir.path()), before);                   // nothing set aside, nothing written
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("could not be read (" + std::string(c.reason)), std::string::npos)
            << log.lines()[0];
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find(c.reason), std::string::npos) << told[0];
        // problem() returns the same text the handler received.
        EXPECT_EQ(defaults.problem(), told[0]);
    }
}

TEST(JsonFileDefaults, ALinkedFileIsReadAndWrittenThroughToItsTarget) {
    TempDir dir;
    fs::create_directories(dir / "dotfiles");
    writeFile(dir / "dotfiles" / "plumo.json", R"({"sourceLanguage": "de"})");
    fs::create_directories(dir / "config");
    const fs::path file = dir / "config" / "defaults.json";
    // A relative link into another folder, the way a settings file is kept elsewhere and linked
    // into place.
    fs::create_symlink("../dotfiles/plumo.json", file);

    JsonFileDefaults defaults(file);
    EXPECT_EQ(defaults.stringForKey("sourceLanguage"), "de");
    // The write goes to the target: the link keeps its target and no new file appears in either
    // folder.
    defaults.setString("sourceLanguage", "fr");

    EXPECT_EQ(describe(dir / "config"),
              (std::vector<std::string>{"defaults.json -> ../dotfiles/plumo.json"}));
    EXPECT_EQ(describe(dir / "dotfiles"), (std::vector<std::string>{"plumo.json"}));
    EXPECT_EQ(JsonFileDefaults(file).stringForKey("sourceLanguage"), "fr");
    // A link to a readable file is no problem, so problem() stays empty.
    EXPECT_FALSE(defaults.problem());
}

// Only what the store's own writes leave is removed: a person's copies beside the
// file stay, also those with six letters or digits after "defaults.json." (the
// earlier temporary name, which a person may choose as well).
TEST(JsonFileDefaults, OnlyTheStoresOwnLeftoversAreRemovedAtStart) {
    TempDir dir;
    const fs::path file = dir / "defaults.json";
    writeFile(file, R"({"sourceLanguage": "de"})");
    // These are the names the store treats as its own interrupted writes: a leading dot, the file
    // name, the tmp marker and six letters or digits.
    const std::vector<std::string> stale = {".defaults.json.plumo-tmp-a1B2c3",
                                            ".defaults.json.plumo-tmp-XXXXXX"};
    // These near misses must stay: other suffixes, six characters without the marker, the marker
    // with too few characters or an extra part, the marker on another file's name, and unrelated
    // files.
    const std::vector<std::string> others = {"defaults.json.backup",
                                             "defaults.json.before",
                                             "defaults.json.orig12",
                                             "defaults.json.2024v1",
                                             "defaults.json.old001",
                                             "defaults.json.a1B2c3",
                                             "defaults.json.damaged-1700000000",
                                             "defaults.json.bak",
                                             ".defaults.json.plumo-tmp-abc",
                                             ".defaults.json.plumo-tmp-abc-de",
                                             ".other.json.plumo-tmp-a1B2c3",
                                             "notes.txt"};
    for (const auto& name : stale) writeFile(dir / name, "{\"half");
    for (const auto& name : others) writeFile(dir / name, "keep");
    // A folder whose name fits the pattern stays, because only files are removed.
    fs::create_directory(dir / ".defaults.json.plumo-tmp-Folder");

    JsonFileDefaults defaults(file);

    auto expected = others;
    expected.push_back("defaults.json");
    expected.push_back(".defaults.json.plumo-tmp-Folder");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(describe(dir.path()), expected);
    // After the cleanup the real file is still read.
    EXPECT_EQ(defaults.stringForKey("sourceLanguage"), "de");

    // What an interrupted write leaves has the name that is removed.
    std::string pattern = temporaryNamePattern(file);
    std::replace(pattern.begin(), pattern.end(), 'X', 'q');
    EXPECT_TRUE(isTemporaryNameOf(file, pattern)) << pattern;
}

TEST(JsonFileDefaults, ASaveThatCannotReachTheDiskIsToldOnceUntilSavingWorksAgain) {
    TempDir dir;
    const fs::path file = dir / "plumo" / "defaults.json";
    JsonFileDefaults defaults(file);
    std::vector<std::string> told;
    defaults.setProblemHandler([&](const std::string& problem) { told.push_back(problem); });
    // After the store opens, a file takes the folder's place, so every save fails.
    writeFile(dir / "plumo", "a file where the folder should be");
    LogCapture log;

    // Five failing saves produce one report and one log line.
    for (int i = 0; i < 5; ++i) defaults.setString("sourceLanguage", "de");

    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("Plumo couldn't save its settings: ")) << told[0];
    EXPECT_EQ(log.lines().size(), 1u);

    // With the blocker gone, the next save creates the folder again and succeeds without telling
    // anything.
    fs::remove(dir / "plumo");
    defaults.setString("sourceLanguage", "fr");
    EXPECT_EQ(JsonFileDefaults(file).stringForKey("sourceLanguage"), "fr");
    EXPECT_EQ(told.size(), 1u);

    // A new failure after a success is told again.
    fs::remove_all(dir / "plumo");
    writeFile(dir / "plumo", "again");
    // This failure follows a success, so it is told again.
    defaults.setString("sourceLanguage", "it");
    EXPECT_EQ(told.size(), 2u);
}

// Written on the store's own queue: every change reaches the file, in order; the
// caller is never the one that waits, and a failure is told on the main thread.
TEST(JsonFileDefaults, QueuedWritesKeepTheirOrderAndAreWaitedForAtTheEnd) {
    TempDir dir;
    const fs::path file = dir / "plumo" / "defaults.json";
    VirtualScheduler scheduler;
    {
        // With a scheduler, writes go to the store's queue, and reports come back through the
        // scheduler, which the test drives.
        JsonFileDefaults defaults(file, scheduler);
        // 200 queued writes: the file must end up holding the last of them.
        for (int i = 0; i < 200; ++i) defaults.setString("n", std::to_string(i));
        // flush waits up to the time given for the queued writes, and the test requires it to
        // report success.
        ASSERT_TRUE(defaults.flush(std::chrono::seconds(20)));
        EXPECT_EQ(JsonFileDefaults(file).stringForKey("n"), "199");
        defaults.setString("last", "one");  // not flushed: the end waits for it
    }
    JsonFileDefaults restarted(file);
    EXPECT_EQ(restarted.stringForKey("n"), "199");
    EXPECT_EQ(restarted.stringForKey("last"), "one");
    // Only the settings file remains, so no temporary is left over.
    EXPECT_EQ(describe(dir / "plumo"), std::vector<std::string>{"defaults.json"});

    JsonFileDefaults defaults(file, scheduler);
    std::vector<std::string> told;
    defaults.setProblemHandler([&](const std::string& problem) { told.push_back(problem); });
    fs::remove_all(dir / "plumo");
    writeFile(dir / "plumo", "a file where the folder should be");
    LogCapture log;
    // This save fails on the store's queue, not on the caller's thread.
    defaults.setString("n", "lost");
    EXPECT_TRUE(told.empty()) << "not on the caller's thread";
    ASSERT_TRUE(defaults.flush(std::chrono::seconds(20)));
    // The failure is handed to the scheduler, so the handler runs only once the main thread is
    // served.
    scheduler.runUntilIdle();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("Plumo couldn't save its settings: ")) << told[0];
}

}  // namespace
}  // namespace plumo::test
