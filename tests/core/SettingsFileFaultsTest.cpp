#include "ManagerHarness.h"

#include "platform/files/JsonFileDefaults.h"
#include "support/LogCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

namespace plumo::test {
namespace {

namespace fs = std::filesystem;

// The numbers of the stored entries ("entry 17" -> 17), newest first.
std::vector<long> storedEntries(const UserDefaults& defaults) {
    std::vector<long> numbers;
    auto data = defaults.dataForKey("transcriptionHistory");
    if (!data)
        return numbers;
    auto document = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(data->data()), static_cast<qsizetype>(data->size())));
    for (const auto& entry : document.array())
        numbers.push_back(entry.toObject()["text"].toString().mid(6).toLong());
    return numbers;
}

// A manager on the fakes, but with a real settings file.
std::shared_ptr<TranscriptionManager> startOn(ManagerHarness& fakes, UserDefaults& defaults,
                                              SettingsManager& settings) {
    return TranscriptionManager::create(
        settings, TranscriptionManager::Dependencies{
                      fakes.scheduler, defaults, fakes.audioHardware, fakes.microphone, fakes.audioEngines,
                      fakes.audioConverters, fakes.speechEngines, fakes.clipboard, fakes.pasteKeystroke,
                      fakes.overlay, fakes.documentsLookup(), fakes.resourceLookup()});
}

TEST(SettingsFileFaults, AFileThatCannotBeReadOrSavedIsShownAsTheError) {
    ManagerHarness fakes;
    TempDir folder;
    fs::create_directory(folder / "defaults.json");  // a folder where the file should be
    JsonFileDefaults defaults(folder / "defaults.json");
    SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);

    auto manager = startOn(fakes, defaults, settings);

    ASSERT_TRUE(manager->problem().has_value());
    EXPECT_EQ(manager->problem()->kind, Problem::Kind::settingsFile);
    const std::string& sentence = manager->problem()->detail;
    EXPECT_TRUE(sentence.starts_with("Plumo couldn't read its settings file ")) << sentence;
    EXPECT_NE(sentence.find("it is a folder"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(folder / "defaults.json"));

    // A save that fails later is shown the same way, once.
    TempDir other;
    JsonFileDefaults saving(other / "plumo" / "defaults.json");
    SettingsManager otherSettings(saving, fakes.audioHardware, fakes.loginItem);
    auto second = startOn(fakes, saving, otherSettings);
    EXPECT_FALSE(second->problem().has_value());
    writeFile(other / "plumo", "a file where the folder should be");
    second->addToHistory("one", "en");
    ASSERT_TRUE(second->problem().has_value());
    EXPECT_EQ(second->problem()->kind, Problem::Kind::settingsFile);
    EXPECT_TRUE(second->problem()->detail.starts_with("Plumo couldn't save its settings: "))
        << second->problem()->detail;
}

std::string historyEntry(const std::string& text, bool withLanguage = true) {
    return R"({"id":")" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() +
           R"(","timestamp":1,"text":")" + text + (withLanguage ? R"(","language":"en"})" : R"("})");
}

// The settings file's member that holds a stored history.
std::string historyMember(const std::string& json) {
    return R"("transcriptionHistory": {"data": ")" +
           QByteArray::fromStdString(json).toBase64().toStdString() + R"("})";
}

std::vector<std::string> historyTexts(const TranscriptionManager& manager) {
    std::vector<std::string> texts;
    for (const auto& entry : manager.transcriptionHistory()) texts.push_back(entry.text);
    return texts;
}

std::vector<fs::path> besideTheFile(const fs::path& folder) {
    std::vector<fs::path> items;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != "defaults.json")
            items.push_back(entry.path());
    return items;
}

// One value of a form Plumo does not know no longer costs the whole file (and the history in it).
TEST(SettingsFileFaults, AnUnexpectedValueIsThatKeysProblemAlone) {
    const std::pair<const char*, const char*> cases[] = {
        {"hotkeyModifier", R"({"future": "format"})"},
        {"hotkeyModifier", "null"},
        {"muteSystemAudioWhileRecording", "[true]"},
        {"sourceLanguage", R"({"data": 5})"},
    };
    const std::string history = "[" + historyEntry("one") + "," + historyEntry("two") + "]";
    for (const auto& [key, odd] : cases) {
        SCOPED_TRACE(std::string(key) + ": " + odd);
        ManagerHarness fakes;
        TempDir folder;
        const fs::path file = folder / "defaults.json";
        writeFile(file, "{\"" + std::string(key) + "\": " + odd + ", \"autoCopyToClipboard\": false, " +
                            historyMember(history) + "}");
        JsonFileDefaults defaults(file);
        SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
        auto manager = startOn(fakes, defaults, settings);

        EXPECT_EQ(historyTexts(*manager), (std::vector<std::string>{"one", "two"}));
        EXPECT_FALSE(settings.autoCopyToClipboard()) << "the other settings are read";
        EXPECT_EQ(settings.hotkeyModifier(), defaultHotkeyModifier);
        EXPECT_TRUE(settings.muteSystemAudioWhileRecording());
        EXPECT_EQ(settings.sourceLanguage(), "en-US");
        EXPECT_EQ(manager->problem(), std::nullopt);
        EXPECT_TRUE(besideTheFile(folder.path()).empty()) << "nothing set aside";

        // Saved again, the file still holds the value as it was.
        manager->addToHistory("three", "en");
        auto saved = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(file))).object();
        EXPECT_EQ(saved.value(key), QJsonDocument::fromJson(QByteArray("[") + odd + "]").array()[0]);
        EXPECT_EQ(historyTexts(*manager), (std::vector<std::string>{"three", "one", "two"}));
    }
}

// Entries that cannot be read cost only themselves; the stored history is copied
// beside the settings file before anything replaces it.
TEST(SettingsFileFaults, AHistoryWithBadEntriesKeepsTheRestAndACopyBesideTheFile) {
    const std::string a = historyEntry("a"), b = historyEntry("b");
    const struct {
        const char* name;
        std::string history;
        std::vector<std::string> shown;
        const char* problem;
    } cases[] = {
        {"an entry without a language",
         "[" + a + "," + historyEntry("x", false) + "," + b + "]",
         {"a", "b"},
         "1 history entry could not be read. A copy of the stored history was kept as "},
        {"a cut array",
         "[" + a + "," + b + "," + a.substr(0, 30),
         {"a", "b"},
         "1 history entry could not be read. A copy of the stored history was kept as "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness fakes;
        TempDir folder;
        const fs::path file = folder / "defaults.json";
        writeFile(file, "{" + historyMember(c.history) + "}");
        LogCapture log;
        JsonFileDefaults defaults(file);
        SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
        auto manager = startOn(fakes, defaults, settings);

        EXPECT_EQ(historyTexts(*manager), c.shown);
        auto copies = besideTheFile(folder.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(copies[0].filename().string().starts_with("defaults.json.transcriptionHistory.damaged-"));
        EXPECT_EQ(readFile(copies[0]), c.history) << "the stored history as it was";
        EXPECT_EQ(manager->historyProblem(), c.problem + copies[0].string() + ".");
        EXPECT_FALSE(log.lines().empty()) << "said in the log too";

        // The next start reads the file whole; a new entry joins what was kept.
        manager->addToHistory("new", "en");
        JsonFileDefaults again(file);
        SettingsManager againSettings(again, fakes.audioHardware, fakes.loginItem);
        auto restarted = startOn(fakes, again, againSettings);
        std::vector<std::string> expected = {"new"};
        expected.insert(expected.end(), c.shown.begin(), c.shown.end());
        EXPECT_EQ(historyTexts(*restarted), expected);
        EXPECT_EQ(restarted->historyProblem(), std::nullopt);
        EXPECT_EQ(besideTheFile(folder.path()).size(), 1u);
    }
}

// Eight entries stored as Plumo writes them; `damage` changes the history's bytes.
std::string eightEntryFile(const std::function<void(std::string&)>& damage) {
    std::string history = "[";
    for (int i = 0; i < 8; ++i) history += (i ? "," : "") + historyEntry("entry " + std::to_string(i));
    history += "]";
    damage(history);
    return "{\"autoCopyToClipboard\": false, " + historyMember(history) + "}";
}

// Entry 0's closing brace flipped to "|" costs entry 0 alone, and the user is told
// at every start until the history is saved again; one copy is kept.
TEST(SettingsFileFaults, ABrokenBraceCostsOneEntryAndIsToldUntilTheHistoryIsSaved) {
    ManagerHarness fakes;
    TempDir folder;
    const fs::path file = folder / "defaults.json";
    writeFile(file, eightEntryFile([](std::string& history) { history[history.find("\"}") + 1] = '|'; }));
    const std::vector<std::string> rest = {"entry 1", "entry 2", "entry 3", "entry 4",
                                           "entry 5", "entry 6", "entry 7"};
    std::optional<std::string> firstProblem;
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        JsonFileDefaults defaults(file);
        SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
        auto manager = startOn(fakes, defaults, settings);
        fakes.scheduler.runUntilIdle();  // the start-up task lets go of the manager
        EXPECT_EQ(historyTexts(*manager), rest);
        ASSERT_TRUE(manager->historyProblem().has_value());
        EXPECT_TRUE(manager->historyProblem()->starts_with("1 history entry could not be read. A copy"))
            << *manager->historyProblem();
        if (!firstProblem)
            firstProblem = manager->historyProblem();
        EXPECT_EQ(manager->historyProblem(), firstProblem) << "the same copy named every time";
        EXPECT_EQ(besideTheFile(folder.path()).size(), 1u);
    }
    {
        JsonFileDefaults defaults(file);
        SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
        auto manager = startOn(fakes, defaults, settings);
        fakes.scheduler.runUntilIdle();
        manager->addToHistory("new", "en");
    }
    JsonFileDefaults defaults(file);
    SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
    auto manager = startOn(fakes, defaults, settings);
    fakes.scheduler.runUntilIdle();  // the start-up task lets go of the manager
    auto expected = rest;
    expected.insert(expected.begin(), "new");
    EXPECT_EQ(historyTexts(*manager), expected);
    EXPECT_EQ(manager->historyProblem(), std::nullopt) << "saved again: nothing more to tell";
    EXPECT_EQ(besideTheFile(folder.path()).size(), 1u);
}

// Makes a file immutable (as root, on file systems that offer it), so that it can
// be read but not replaced; undone when it goes.
class Immutable {
  public:
    explicit Immutable(const fs::path& file) : file_(file) { ok_ = set(true); }
    ~Immutable() {
        if (ok_)
            set(false);
    }
    bool ok() const { return ok_; }

  private:
    bool set(bool on) {
        int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    fs::path file_;
    bool ok_ = false;
};

// A settings file that cannot be replaced: every start reads the damaged history,
// says so, and keeps one copy of it, not one more each time.
TEST(SettingsFileFaults, ADamagedHistoryIsCopiedOnceWhenTheFileCannotBeReplaced) {
    ManagerHarness fakes;
    TempDir folder;
    const fs::path file = folder / "defaults.json";
    writeFile(file,
              eightEntryFile([](std::string& history) { history.erase(history.find("\"language\""), 1); }));
    Immutable readOnly(file);
    if (!readOnly.ok())
        GTEST_SKIP() << "this file system cannot make a file immutable";
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        JsonFileDefaults defaults(file);
        SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
        auto manager = startOn(fakes, defaults, settings);
        fakes.scheduler.runUntilIdle();  // the start-up task lets go of the manager
        EXPECT_EQ(historyTexts(*manager).size(), 7u);
        EXPECT_TRUE(manager->historyProblem().has_value());
        manager->addToHistory("not saved", "en");  // the save fails
        EXPECT_EQ(besideTheFile(folder.path()).size(), 1u);
    }
}

// One dictation of 0.5 s on the fakes, the manager's own.
void dictateOn(ManagerHarness& fakes, TranscriptionManager& manager) {
    manager.startRecording();
    ASSERT_TRUE(manager.isRecording()) << describe(manager.problem());
    std::vector<float> samples(8000, 0.1f);
    AudioPCMBuffer buffer{{16000, 1}, static_cast<std::uint32_t>(samples.size()), {samples}};
    fakes.audioEngines.current().tap(buffer);
    manager.audioCapture().queue().sync([](const SerialQueue::Context&) {});
    manager.stopRecording();
    manager.audioCapture().queue().sync([](const SerialQueue::Context&) {});
    fakes.scheduler.runUntilIdle();
}

// A value of a form Plumo does not know, nested deeper than any settings file
// needs: the other settings and the history are read, a save finishes at once, and
// the file grows by no more than what is saved besides it.
TEST(SettingsFileFaults, ADeeplyNestedUnknownValueCostsNoMoreThanItsOwnSize) {
    for (std::size_t depth : {1000u, 5000u, 100000u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        ManagerHarness fakes;
        TempDir folder;
        const fs::path file = folder / "defaults.json";
        const std::string deep = std::string(depth, '[') + std::string(depth, ']');
        writeFile(file, "{\"future\": " + deep + ", \"autoCopyToClipboard\": false, " +
                            historyMember("[" + historyEntry("one") + "]") + "}");
        const auto before = fs::file_size(file);
        {
            JsonFileDefaults defaults(file);
            SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
            auto manager = startOn(fakes, defaults, settings);
            fakes.scheduler.runUntilIdle();  // the start-up task lets go of the manager
            EXPECT_FALSE(settings.autoCopyToClipboard());
            EXPECT_EQ(historyTexts(*manager), std::vector<std::string>{"one"});
            manager->addToHistory("two", "en");
            EXPECT_EQ(manager->problem(), std::nullopt);
        }
        EXPECT_LT(fs::file_size(file), before + 1000) << "the value written back as it was read";
        JsonFileDefaults again(file);
        EXPECT_FALSE(again.problem());
        EXPECT_TRUE(again.holdsUnreadableValue("future"));
        EXPECT_EQ(again.objectForKey("autoCopyToClipboard"), DefaultsValue(false));
        auto saved = readFile(file);
        EXPECT_NE(saved.find(deep), std::string::npos) << "kept exactly";
    }
}

// A language setting of 10 MB is none of Plumo's languages: "en-US" applies (one
// log line), and no entry carries it, so the file does not grow with each dictation.
TEST(SettingsFileFaults, AnOutsizeLanguageTakesItsDefaultAndIsNotCopiedIntoEntries) {
    ManagerHarness fakes;
    fakes.audioEngines.shared->format = {16000, 1};
    fakes.makeShippedModel();
    TempDir folder;
    const fs::path file = folder / "defaults.json";
    const std::string huge(10u << 20, 'x');
    writeFile(file, "{\"sourceLanguage\": \"" + huge + "\"}");
    LogCapture log;
    JsonFileDefaults defaults(file);
    SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
    EXPECT_EQ(settings.sourceLanguage(), "en-US");
    auto manager = startOn(fakes, defaults, settings);
    fakes.scheduler.runUntilIdle();  // the start-up task lets go of the manager
    fakes.scheduler.runUntilIdle();
    for (int i = 0; i < 3; ++i) dictateOn(fakes, *manager);

    ASSERT_EQ(manager->transcriptionHistory().size(), 3u);
    for (const auto& entry : manager->transcriptionHistory()) EXPECT_EQ(entry.language, "en-US");
    EXPECT_LT(fs::file_size(file), huge.size() + 100000) << "the stored value costs its own size, once";
    std::size_t told = 0;
    for (const auto& line : log.lines()) {
        told += line.find("sourceLanguage") != std::string::npos;
        EXPECT_LT(line.size(), 1000u) << "the value itself is not logged";
    }
    EXPECT_EQ(told, 1u);
}

// The chosen model is a model of the catalogue or one in the model store; any other
// stored name (a hand edit, a path, ten megabytes) gives the shipped model, one log line.
TEST(SettingsFileFaults, AStoredModelNameThatNamesNoModelGivesTheShippedOne) {
    const std::pair<std::string, bool> cases[] = {
        {"openai_whisper-base", true},      {"my-own-model", true},  // in the store
        {"openai_whisper-gigantic", false}, {"../../../etc", false}, {std::string(1u << 20, 'm'), false},
    };
    for (const auto& [stored, kept] : cases) {
        SCOPED_TRACE(stored.substr(0, 40));
        ManagerHarness fakes;
        fakes.makeStoreModel("my-own-model");
        TempDir folder;
        const fs::path file = folder / "defaults.json";
        writeFile(file, "{\"whisperModelName\": \"" + stored + "\"}");
        LogCapture log;
        JsonFileDefaults defaults(file);
        SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
        auto manager = startOn(fakes, defaults, settings);
        EXPECT_EQ(manager->currentModelName(), kept ? stored : TranscriptionManager::shippedModelName);
        std::size_t told = 0;
        for (const auto& line : log.lines()) told += line.find("whisperModelName") != std::string::npos;
        EXPECT_EQ(told, kept ? 0u : 1u);
        fakes.scheduler.runUntilIdle();
    }
}

// What Plumo writes, it reads: fifty entries of 1 MiB each are read back whole after
// a restart; a longer text is refused with a message, not lost silently.
TEST(SettingsFileFaults, FiftyEntriesOfTheLargestTextReadBackWhole) {
    ManagerHarness fakes;
    TempDir folder;
    const fs::path file = folder / "defaults.json";
    std::vector<TranscriptionEntry> entries;
    for (int i = 0; i < 49; ++i)
        entries.push_back({QUuid::createUuid(), double(i),
                           std::string(HistoryStore::largestText, char('a' + i % 26)), "en"});
    {
        JsonFileDefaults defaults(file);
        defaults.setData("transcriptionHistory", *encodeHistory(entries));
    }
    {
        JsonFileDefaults defaults(file);
        SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
        auto manager = startOn(fakes, defaults, settings);
        fakes.scheduler.runUntilIdle();  // the start-up task lets go of the manager
        ASSERT_EQ(manager->transcriptionHistory().size(), 49u);
        manager->addToHistory(std::string(HistoryStore::largestText, 'z'), "en");
        EXPECT_EQ(manager->problem(), std::nullopt);
        EXPECT_EQ(manager->historyProblem(), std::nullopt);

        // One byte more: refused, and said.
        manager->addToHistory(std::string(HistoryStore::largestText + 1, 'y'), "en");
        ASSERT_TRUE(manager->historyProblem().has_value());
        EXPECT_NE(manager->historyProblem()->find("too long for the history"), std::string::npos);
        EXPECT_EQ(manager->transcriptionHistory().size(), 50u);
    }
    std::printf("50 entries of 1 MiB: a settings file of %.1f MB\n", double(fs::file_size(file)) / 1e6);
    JsonFileDefaults defaults(file);
    EXPECT_FALSE(defaults.problem()) << *defaults.problem();
    SettingsManager settings(defaults, fakes.audioHardware, fakes.loginItem);
    auto manager = startOn(fakes, defaults, settings);
    fakes.scheduler.runUntilIdle();  // the start-up task lets go of the manager
    ASSERT_EQ(manager->transcriptionHistory().size(), 50u);
    EXPECT_EQ(manager->transcriptionHistory().front().text, std::string(HistoryStore::largestText, 'z'));
    EXPECT_EQ(manager->historyProblem(), std::nullopt);
}

struct Child {
    pid_t pid = -1;
    int output = -1;
};

// Starts the saver (tests/support/process/HistorySaverMain.cpp), which numbers its entries from `first`.
Child startSaver(const fs::path& folder, long first) {
    const std::string firstNumber = std::to_string(first);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(PLUMO_HISTORY_SAVER, PLUMO_HISTORY_SAVER, folder.c_str(), firstNumber.c_str(), nullptr);
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

// Waits until the child has reported its first save, so that a kill lands among the saves.
bool waitForFirstSave(int fd, std::string& output) {
    char buffer[4096];
    while (output.find("saved ") == std::string::npos ||
           output.find('\n', output.find("saved ")) == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0)
            return false;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

long lastReportedSave(const std::string& output) {
    long last = 0;
    std::size_t at = 0;
    while ((at = output.find("saved ", at)) != std::string::npos) {
        auto end = output.find('\n', at);
        if (end == std::string::npos)
            break;  // a line cut by the kill was never completely reported
        last = std::stol(output.substr(at + 6, end - at - 6));
        at = end;
    }
    return last;
}

TEST(SettingsFileFaults, NoSavedEntryIsLostAndNothingIsLeftBehind) {
    TempDir folder;
    const fs::path file = folder / "defaults.json";
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayMicroseconds(0, 20000);
    constexpr int kills = 120;
    long reported = 0;
    long next = 1;  // the saver's first number: after the newest stored entry
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        Child child = startSaver(folder.path(), next);
        ASSERT_GT(child.pid, 0);
        std::string output;
        ASSERT_TRUE(waitForFirstSave(child.output, output)) << "the saver did not start";
        ::usleep(static_cast<useconds_t>(delayMicroseconds(random)));
        ::kill(child.pid, SIGKILL);
        char buffer[65536];
        for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
        ::close(child.output);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        reported = std::max(reported, lastReportedSave(output));

        // The next start: the file reads, holds every reported entry, and nothing is beside it.
        LogCapture log;
        JsonFileDefaults restarted(file);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        EXPECT_FALSE(restarted.problem());
        auto stored = storedEntries(restarted);
        ASSERT_FALSE(stored.empty());
        EXPECT_GE(stored.front(), reported);
        for (std::size_t i = 1; i < stored.size(); ++i) ASSERT_EQ(stored[i], stored[i - 1] - 1);
        next = stored.front() + 1;
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"defaults.json"});
        if (HasFatalFailure() || HasNonfatalFailure())
            break;
    }
    EXPECT_GE(reported, kills);  // every run saved at least once before its kill
    std::printf("%d kills among %ld reported saves: none lost, every file readable, nothing left beside it\n",
                kills, reported);
}

}  // namespace
}  // namespace plumo::test
