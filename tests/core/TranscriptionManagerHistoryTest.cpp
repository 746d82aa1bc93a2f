/*
 * Checks how the manager keeps transcription history: newest entry first, at most fifty after an
 * addition, stored under one defaults key as a compact JSON array of id, timestamp, text and
 * language. Helpers convert between strings and Bytes, build entries from textual UUIDs, and read
 * the stored value back with Qt's JSON reader. Another helper starts a second harness on the
 * stored bytes to prove a round trip. Tests either fill defaults before start() to exercise
 * loading, including malformed input and the copy put aside for it, or set transcriptionHistory
 * and call saveHistory to exercise encoding, including values JSON cannot hold.
 */
#include "ManagerHarness.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

namespace plumo::test {
namespace {

// The defaults key read at start-up and written both by saveHistory and by addToHistory, since
// reloading after an addition alone finds the new entry.
constexpr const char* key = "transcriptionHistory";

// A byte-for-byte copy with no re-encoding, so UTF-8 text such as "Zoë" keeps its exact bytes in
// both directions.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string text(const Bytes& data) {
    return std::string(data.begin(), data.end());
}

// Builds an entry from a textual UUID read as Latin-1, which holds for every id here because they
// contain only hex digits and dashes.
TranscriptionEntry entry(const char* id, double timestamp, std::string words, std::string language = "en") {
    return {QUuid::fromString(QString::fromLatin1(id)), timestamp, std::move(words), std::move(language)};
}

// The stored document, read with an independent JSON reader.
QJsonArray storedArray(const ManagerHarness& h) {
    // No stored data yields an empty array rather than a parse attempt.
    auto data = h.defaults.dataForKey(key);
    if (!data)
        return {};
    // Invalid JSON gives a null QJsonDocument, whose array() is empty.
    return QJsonDocument::fromJson(
               QByteArray(reinterpret_cast<const char*>(data->data()), static_cast<qsizetype>(data->size())))
        .array();
}

// A manager started on the data that another one stored.
std::vector<TranscriptionEntry> reloaded(const ManagerHarness& h) {
    // A fresh harness with only the stored bytes copied in, so nothing held in memory can carry
    // over.
    ManagerHarness next;
    if (auto data = h.defaults.dataForKey(key))
        next.defaults.setData(key, *data);
    return next.start().transcriptionHistory();
}

// Fifty additions fill the history. The fifty-first puts "entry 50" in front and drops the oldest,
// "entry 0", which leaves "entry 1" last.
TEST(TranscriptionHistory, AddingPutsTheNewEntryFirstAndKeepsFifty) {
    ManagerHarness h;
    auto& manager = h.start();
    for (int i = 0; i < 50; ++i) manager.addToHistory("entry " + std::to_string(i), "en");
    ASSERT_EQ(manager.transcriptionHistory().size(), 50u);
    const QUuid oldest = manager.transcriptionHistory().back().id;

    int publications = 0;
    Subscription counter =
        manager.transcriptionHistory.subscribeToChanges([&](const auto&) { ++publications; });
    // The language is stored exactly as passed, so "auto" comes back as "auto".
    manager.addToHistory("entry 50", "auto");

    const auto& history = manager.transcriptionHistory();
    ASSERT_EQ(history.size(), 50u);
    EXPECT_EQ(history.front().text, "entry 50");
    EXPECT_EQ(history.front().language, "auto");
    EXPECT_EQ(history.back().text, "entry 1");
    EXPECT_NE(history.back().id, oldest);
    EXPECT_EQ(publications, 2);  // the insertion, then the trim
    EXPECT_EQ(reloaded(h), history);
}

// Timestamps count seconds from a fixed reference date rather than the Unix epoch, so the bounds
// subtract referenceDate from the clock readings taken on either side of the additions.
TEST(TranscriptionHistory, ANewEntryHasAFreshIdAndTheCurrentTime) {
    ManagerHarness h;
    auto& manager = h.start();
    auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    manager.addToHistory("one", "en-US");
    manager.addToHistory("two", "en-US");
    auto after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    const auto& history = manager.transcriptionHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_FALSE(history[0].id.isNull());
    EXPECT_NE(history[0].id, history[1].id);
    constexpr double referenceDate = 978307200.0;  // 2001-01-01 00:00:00 UTC
    EXPECT_GE(history[0].timestamp, before - referenceDate);
    EXPECT_LE(history[0].timestamp, after - referenceDate);
}

// The encoded form has no whitespace and writes the keys in the order id, timestamp, text,
// language. The id is upper-cased, quotes and the newline are escaped, the non-ASCII letter is
// written as raw UTF-8, and all six fractional digits of the timestamp are kept.
TEST(TranscriptionHistory, TheStoredFormIsCompactJsonWithUpperCaseIds) {
    ManagerHarness h;
    auto& manager = h.start();
    manager.transcriptionHistory.set(
        {entry("6ba7b810-9dad-11d1-80b4-00c04fd430c8", 787654321.123456, "Say \"hi\"\nto Zoë", "en-US")});
    manager.saveHistory();

    EXPECT_EQ(text(*h.defaults.dataForKey(key)),
              R"([{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","timestamp":787654321.123456,)"
              R"("text":"Say \"hi\"\nto Zoë","language":"en-US"}])");
}

// Every value, including a negative one, a very large one and the smallest denormal, must survive
// encoding and decoding exactly. This requires the writer to print enough digits to round-trip a
// double.
TEST(TranscriptionHistory, TimestampsReadBackUnchanged) {
    const double timestamps[] = {0.0,
                                 0.1,
                                 1e-9,
                                 -31536000.25,
                                 787654321.12345678,
                                 1.0 / 3.0,
                                 1e300,
                                 std::numeric_limits<double>::denorm_min()};
    ManagerHarness h;
    auto& manager = h.start();
    std::vector<TranscriptionEntry> list;
    // All entries share one id, and the reload still returns every one of them, so duplicate ids
    // are not collapsed.
    for (double t : timestamps) list.push_back(entry("00000000-0000-0000-0000-000000000001", t, "x"));
    manager.transcriptionHistory.set(list);
    manager.saveHistory();

    auto back = reloaded(h);
    ASSERT_EQ(back.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(back[i].timestamp, list[i].timestamp) << i;
}

// Reading accepts lower-case ids and ignores extra members such as confidence. The next save
// writes only the four known keys, with the id upper-cased.
TEST(TranscriptionHistory, LowerCaseIdsAndFurtherKeysAreReadAndNormalisedAtTheNextSave) {
    ManagerHarness h;
    h.defaults.setData(key, bytes(R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":12,)"
                                  R"("text":"hello","language":"en","confidence":0.9}])"));
    auto& manager = h.start();
    ASSERT_EQ(manager.transcriptionHistory().size(), 1u);
    EXPECT_EQ(manager.transcriptionHistory()[0],
              entry("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", 12, "hello", "en"));

    manager.saveHistory();
    auto stored = storedArray(h);
    ASSERT_EQ(stored.size(), 1);
    QJsonObject object = stored[0].toObject();
    EXPECT_EQ(object.value("id").toString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    // QJsonObject returns its keys sorted, so this checks which keys were written, not the order
    // they were written in.
    EXPECT_EQ(object.keys(), (QStringList{"id", "language", "text", "timestamp"}));
}

// Loading applies no cap: all sixty stored entries appear, in stored order. The next addition puts
// "new" at index 0 and keeps fifty, so old entries 0 to 48 remain and the last is "old 48".
TEST(TranscriptionHistory, AStoredListLongerThanFiftyIsLoadedWholeAndTrimmedByTheNextAddition) {
    ManagerHarness h;
    std::string json = "[";
    for (int i = 0; i < 60; ++i) {
        if (i)
            json += ",";
        // Ids are written in lower case without braces, a form the reader accepts.
        json += R"({"id":")" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() +
                R"(","timestamp":)" + std::to_string(i) + R"(,"text":"old )" + std::to_string(i) +
                R"(","language":"en"})";
    }
    json += "]";
    h.defaults.setData(key, bytes(json));
    auto& manager = h.start();
    ASSERT_EQ(manager.transcriptionHistory().size(), 60u);
    EXPECT_EQ(manager.transcriptionHistory()[59].text, "old 59");

    manager.addToHistory("new", "en");
    ASSERT_EQ(manager.transcriptionHistory().size(), 50u);
    EXPECT_EQ(manager.transcriptionHistory()[49].text, "old 48");
    EXPECT_EQ(storedArray(h).size(), 50);
}

// The manager shows what can be read and says what could not; the stored value is
// copied aside before anything replaces it.
TEST(TranscriptionHistory, AnUnreadableStoredValueIsCopiedAsideAndWhatCanBeReadIsShown) {
    const std::string goodId = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
    auto object = [&](std::string members) { return "[{" + members + "}]"; };
    const std::string good = R"({"id":")" + goodId + R"(","timestamp":1,"text":"t","language":"en"})";
    // Each: the stored text, the entries read, whether the user is told (not when every entry was read).
    const std::tuple<std::string, std::size_t, bool> cases[] = {
        {"not json", 0, true},
        {"", 0, true},
        {R"({"id":"x"})", 0, true},
        {object(R"("id":")" + goodId + R"(","timestamp":1,"text":"no language")"), 0, true},
        {object(R"("id":")" + goodId + R"(","timestamp":"1","text":"t","language":"en")"), 0, true},
        {object(R"("id":")" + goodId + R"(","timestamp":1,"text":5,"language":"en")"), 0, true},
        {object(R"("id":"not-a-uuid","timestamp":1,"text":"t","language":"en")"), 0, true},
        {object(R"("id":"{)" + goodId + R"(}","timestamp":1,"text":"t","language":"en")"), 0, true},
        {object(R"("id":")" + goodId.substr(0, 35) + R"(g","timestamp":1,"text":"t","language":"en")"), 0,
         true},
        {"[" + good + ",3]", 1, true},
        {"[" + good + "] trailing", 1, false},
    };
    // In every case the stored bytes are copied aside exactly once, whatever could be read. An
    // entry is dropped when a member is missing or has the wrong type (a quoted timestamp, a
    // numeric text) or when the id is braced or contains a non-hex character. A stray non-object
    // element drops only itself but still tells the user. Text after a complete array leaves the
    // entry readable and, because every entry was read, raises no problem.
    for (const auto& [stored, readable, told] : cases) {
        SCOPED_TRACE(stored);
        ManagerHarness h;
        h.defaults.setData(key, bytes(stored));
        auto& manager = h.start();
        EXPECT_EQ(manager.transcriptionHistory().size(), readable);
        EXPECT_EQ(manager.historyProblem().has_value(), told);
        // The copy must equal the original bytes, which shows it was taken before the first save
        // overwrote the key.
        ASSERT_EQ(h.defaults.copies.size(), 1u);
        EXPECT_EQ(h.defaults.copies.begin()->second, DefaultsValue(bytes(stored)));

        // The addition rewrites the key with the readable entries plus the new one at index 0.
        manager.addToHistory("fresh", "en");
        auto array = storedArray(h);
        ASSERT_EQ(array.size(), static_cast<qsizetype>(readable + 1));
        EXPECT_EQ(array[0].toObject().value("text").toString(), "fresh");
    }
}

// A string under the key is not parsed, even when its text is valid history JSON; only a data
// value is read.
TEST(TranscriptionHistory, AValueThatIsNotDataIsIgnored) {
    ManagerHarness h;
    h.defaults.setString(key, R"([{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","timestamp":1,)"
                              R"("text":"t","language":"en"}])");
    EXPECT_TRUE(h.start().transcriptionHistory().empty());
}

// An emptied history is written rather than removed, so the key holds the two bytes of an empty
// array.
TEST(TranscriptionHistory, AClearedHistoryIsStoredAsAnEmptyArray) {
    ManagerHarness h;
    auto& manager = h.start();
    manager.addToHistory("one", "en");
    manager.transcriptionHistory.set({});
    manager.saveHistory();
    EXPECT_EQ(h.defaults.dataForKey(key), bytes("[]"));
    EXPECT_TRUE(reloaded(h).empty());
}

// NaN and infinity have no JSON form, and the byte 0xFF never occurs in valid UTF-8. Saving a list
// that contains any of them leaves the previously stored bytes untouched.
TEST(TranscriptionHistory, AListThatCannotBeEncodedLeavesTheStoredValue) {
    const TranscriptionEntry unwritable[] = {
        entry("00000000-0000-0000-0000-000000000001", std::nan(""), "t"),
        entry("00000000-0000-0000-0000-000000000001", std::numeric_limits<double>::infinity(), "t"),
        entry("00000000-0000-0000-0000-000000000001", 1, "bad \xff utf-8"),
    };
    for (const auto& bad : unwritable) {
        ManagerHarness h;
        auto& manager = h.start();
        manager.addToHistory("kept", "en");
        // Captured after a successful addition, so an equal value afterwards shows that the failed
        // save wrote nothing.
        auto before = h.defaults.dataForKey(key);
        manager.transcriptionHistory.set({bad});
        manager.saveHistory();
        EXPECT_EQ(h.defaults.dataForKey(key), before);
    }
}

}  // namespace
}  // namespace plumo::test
