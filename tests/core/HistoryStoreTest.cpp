// The history store alone: every operation publishes and stores in one step.
#include "core/HistoryStore.h"
#include "fakes/MemoryDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace plumo::test {
namespace {

constexpr std::string_view key = "transcriptionHistory";

struct Owner : ObservableObject {
    Published<std::vector<TranscriptionEntry>> entries{*this, {}};
    Published<std::optional<std::string>> problem{*this, std::nullopt};
};

class HistoryStoreTest : public ::testing::Test {
  protected:
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& entry : owner_.entries()) out.push_back(entry.text);
        return out;
    }
    // What a fresh store reads back from the defaults.
    std::vector<TranscriptionEntry> stored() {
        Owner other;
        HistoryStore(defaults_, other.entries, other.problem).load();
        return other.entries();
    }

    MemoryDefaults defaults_;
    Owner owner_;
    HistoryStore store_{defaults_, owner_.entries, owner_.problem};
};

TEST_F(HistoryStoreTest, EveryChangeIsStoredAsItIsPublished) {
    store_.add("one", "en");
    store_.add("two", "fr");
    EXPECT_EQ(texts(), (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(stored(), owner_.entries());

    store_.remove(owner_.entries()[1].id);
    EXPECT_EQ(texts(), (std::vector<std::string>{"two"}));
    EXPECT_EQ(stored(), owner_.entries());

    store_.remove(QUuid::createUuid());  // none such: nothing but a save of the same list
    EXPECT_EQ(texts(), (std::vector<std::string>{"two"}));

    store_.clear();
    EXPECT_TRUE(owner_.entries().empty());
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(defaults_.dataForKey(key).has_value());
}

TEST_F(HistoryStoreTest, KeepsTheNewestUpToTheLimit) {
    for (std::size_t i = 0; i <= HistoryStore::limit; ++i) store_.add(std::to_string(i), "en");
    ASSERT_EQ(owner_.entries().size(), HistoryStore::limit);
    EXPECT_EQ(owner_.entries().front().text, std::to_string(HistoryStore::limit));
    EXPECT_EQ(owner_.entries().back().text, "1");
    EXPECT_EQ(stored().size(), HistoryStore::limit);
}

std::string entryJson(const std::string& text, const std::string& language = "en") {
    return R"({"id":")" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() +
           R"(","timestamp":1,"text":")" + text +
           (language.empty() ? R"("})" : R"(","language":")" + language + R"("})");
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Stored histories that cannot be read whole: what can be read is shown, and the
// stored value is copied aside before it is replaced by what was read.
TEST_F(HistoryStoreTest, WhatCanBeReadIsKeptAndTheStoredValueIsCopiedFirst) {
    struct Case {
        const char* name;
        std::optional<DefaultsValue> stored;  // none: a value of a form the store cannot read
        std::vector<std::string> shown;
        std::string problem;
    };
    const std::string a = entryJson("a"), b = entryJson("b"), c = entryJson("c");
    const std::string cut = "[" + a + "," + b + "," + c.substr(0, c.size() / 2);
    const Case cases[] = {
        {"an entry without a language",
         bytesOf("[" + a + "," + entryJson("x", "") + "," + c + "]"),
         {"a", "c"},
         "1 history entry could not be read."},
        {"an array cut short", bytesOf(cut), {"a", "b"}, "1 history entry could not be read."},
        {"elements of other kinds",
         bytesOf("[" + a + ",3,null,[]," + b + "]"),
         {"a", "b"},
         "3 history entries could not be read."},
        {"a broken element",
         bytesOf("[" + a + ",{\"id\":}," + b + "]"),
         {"a", "b"},
         "1 history entry could not be read."},
        {"a broken brace",
         bytesOf("[" + a + "," + b.substr(0, b.size() - 1) + "|," + c + "]"),
         {"a", "c"},
         "1 history entry could not be read."},
        {"the array's opening bracket lost, and its last entry cut",
         bytesOf(a + "," + b + "," + c.substr(0, c.size() - 3)),
         {"a", "b"},
         "1 history entry could not be read."},
        {"no array at all", bytesOf("not json"), {}, "The stored history could not be read."},
        {"a text value", std::string("[" + a + "]"), {}, "The stored history could not be read."},
        {"a value of an unknown form", std::nullopt, {}, "The stored history could not be read."},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        MemoryDefaults defaults;
        if (one.stored)
            defaults.setObject(key, *one.stored);
        else
            defaults.unreadable.insert(std::string(key));
        Owner owner;
        HistoryStore store(defaults, owner.entries, owner.problem);
        store.load();

        std::vector<std::string> shown;
        for (const auto& entry : owner.entries()) shown.push_back(entry.text);
        EXPECT_EQ(shown, one.shown);
        EXPECT_EQ(owner.problem(),
                  one.problem + " A copy of the stored history was kept as copy 1 of transcriptionHistory.");
        ASSERT_EQ(defaults.copies.size(), 1u);
        if (one.stored) {
            EXPECT_EQ(defaults.copies.begin()->second, *one.stored);
        }
        // Until the history is saved, every start says it again, with the same copy.
        const int writes = defaults.writeCount();
        Owner next;
        HistoryStore again(defaults, next.entries, next.problem);
        again.load();
        EXPECT_EQ(next.entries(), owner.entries());
        EXPECT_EQ(next.problem(), owner.problem());
        EXPECT_EQ(defaults.copies.size(), 1u);
        EXPECT_EQ(defaults.writeCount(), writes) << "a start writes nothing";

        // Saved once, the stored history is what was read, and the next start finds nothing wrong.
        again.save();
        Owner third;
        HistoryStore(defaults, third.entries, third.problem).load();
        EXPECT_EQ(third.entries(), owner.entries());
        EXPECT_EQ(third.problem(), std::nullopt);
        EXPECT_EQ(defaults.copies.size(), 1u);
    }
}

// Stray bytes between whole entries cost nothing: every entry is read, a copy is
// kept and logged, and the user is not told of a loss that did not happen.
TEST_F(HistoryStoreTest, DamageBetweenEntriesLosesNothingAndIsNotToldAsALoss) {
    const std::string a = entryJson("a"), b = entryJson("b");
    for (const std::string& stored :
         {"[" + a + "] trailing", "[" + a + ",," + b, "[" + a + " x " + b + "]"}) {
        SCOPED_TRACE(stored);
        MemoryDefaults defaults;
        defaults.setData(key, bytesOf(stored));
        Owner owner;
        HistoryStore(defaults, owner.entries, owner.problem).load();
        EXPECT_FALSE(owner.entries().empty());
        EXPECT_EQ(owner.problem(), std::nullopt);
        EXPECT_EQ(defaults.copies.size(), 1u);
    }
}

// Every single-byte damage of a stored history of eight entries (each byte replaced
// by each of a set of bytes, each of its bits flipped, or dropped) costs at most the
// entry it touches, and what is counted as lost is what was lost.
TEST(HistorySalvage, ASingleDamagedByteCostsAtMostTheEntryItTouches) {
    const std::vector<std::string> texts = {
        "Hello world.", "Say \"hi\" to {them}",       "a {",      "}", "Line one\nline two",
        "Grüße, 你好",  "back\\slash and \"quotes\"", "[1, 2, 3]"};
    std::vector<TranscriptionEntry> entries;
    for (std::size_t i = 0; i < texts.size(); ++i)
        entries.push_back(
            {QUuid::createUuid(), 700000000.5 + static_cast<double>(i), texts[i], i % 2 ? "en" : "de-DE"});
    const Bytes whole = *encodeHistory(entries);
    const std::string text(whole.begin(), whole.end());
    // Each entry's bytes: from its "{" to its "}".
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& entry : entries) {
        const Bytes alone = *encodeHistory({entry});
        const std::string object(alone.begin() + 1, alone.end() - 1);
        const std::size_t at = text.find(object);
        ASSERT_NE(at, std::string::npos);
        spans.push_back({at, at + object.size()});
    }

    std::vector<Bytes> damages;
    std::vector<std::size_t> positions;
    const std::string replacements = std::string("|\"{}[],:\\x0 ") + '\0' + "\xff";
    for (std::size_t at = 0; at < whole.size(); ++at) {
        auto add = [&](Bytes damaged) {
            if (damaged != whole) {
                damages.push_back(std::move(damaged));
                positions.push_back(at);
            }
        };
        for (char c : replacements) {
            Bytes damaged = whole;
            damaged[at] = static_cast<unsigned char>(c);
            add(damaged);
        }
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = whole;
            damaged[at] ^= static_cast<unsigned char>(1u << bit);
            add(damaged);
        }
        Bytes dropped = whole;
        dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(at));
        add(dropped);
    }

    std::size_t failures = 0, entriesLost = 0, costlier = 0;
    for (std::size_t d = 0; d < damages.size(); ++d) {
        const std::size_t at = positions[d];
        std::optional<std::size_t> touched;
        for (std::size_t e = 0; e < spans.size(); ++e)
            if (at >= spans[e].first && at < spans[e].second)
                touched = e;
        const HistoryRead read = readHistory(damages[d]);
        // Every entry the damage did not touch, whole and in order (the touched one
        // may be read with the damage in it, or not at all).
        std::vector<TranscriptionEntry> untouched, readUntouched;
        for (std::size_t e = 0; e < entries.size(); ++e)
            if (e != touched)
                untouched.push_back(entries[e]);
        for (const auto& entry : read.entries)
            if (std::find(untouched.begin(), untouched.end(), entry) != untouched.end())
                readUntouched.push_back(entry);
        const bool keptTheRest = readUntouched == untouched;
        const bool countedTruly = read.entries.size() + read.unreadable == entries.size();
        entriesLost += read.unreadable;
        if (!keptTheRest)
            ++costlier;
        if ((!keptTheRest || !countedTruly) && ++failures <= 5) {
            ADD_FAILURE() << "damage at byte " << at << " (entry "
                          << (touched ? std::to_string(*touched) : std::string("none")) << "): read "
                          << read.entries.size() << ", counted " << read.unreadable << " lost\n"
                          << std::string(damages[d].begin(), damages[d].end());
        }
    }
    EXPECT_EQ(failures, 0u);
    std::printf("%zu single-byte damages of %zu bytes: %zu cost another entry, %zu entries lost in all\n",
                damages.size(), whole.size(), costlier, entriesLost);

    // The named case: entry 0's closing brace flipped to "|" costs entry 0 alone.
    Bytes braceFlipped = whole;
    ASSERT_EQ(braceFlipped[spans[0].second - 1], '}');
    braceFlipped[spans[0].second - 1] = '|';
    const HistoryRead read = readHistory(braceFlipped);
    EXPECT_EQ(read.entries, std::vector<TranscriptionEntry>(entries.begin() + 1, entries.end()));
    EXPECT_EQ(read.unreadable, 1u);
    EXPECT_TRUE(read.damaged);
}

TEST_F(HistoryStoreTest, WithoutACopyTheUnreadableValueIsNeverWrittenOver) {
    const Bytes damaged = bytesOf("[" + entryJson("old") + "," + entryJson("x", "") + "]");
    defaults_.setData(key, damaged);
    defaults_.copiesFail = true;
    store_.load();
    EXPECT_EQ(texts(), (std::vector<std::string>{"old"}));
    EXPECT_EQ(owner_.problem(),
              "1 history entry could not be read. No copy of the stored history could be kept (the disk is "
              "full), so it is left as it is and new entries are not saved.");

    store_.add("fresh", "en");
    store_.clear();
    EXPECT_EQ(defaults_.dataForKey(key), damaged);

    // Once a copy can be kept, the next change is stored.
    defaults_.copiesFail = false;
    store_.add("later", "en");
    EXPECT_EQ(defaults_.copies.begin()->second, DefaultsValue(damaged));
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].text, "later");
    EXPECT_EQ(owner_.problem(),
              "1 history entry could not be read. A copy of the stored history was kept as copy 1 of "
              "transcriptionHistory.");
}

TEST_F(HistoryStoreTest, AListThatCannotBeEncodedLeavesTheStoredOneAlone) {
    store_.add("kept", "en");
    const auto before = defaults_.dataForKey(key);
    owner_.entries.set({{QUuid::createUuid(), 0, std::string("\xff\xfe"), "en"}});  // not UTF-8
    store_.save();
    EXPECT_EQ(defaults_.dataForKey(key), before);
}

}  // namespace
}  // namespace plumo::test
