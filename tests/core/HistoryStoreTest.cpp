// The history store alone: every operation publishes and stores in one step.
#include "core/HistoryStore.h"
#include "fakes/MemoryDefaults.h"

#include <gtest/gtest.h>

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
        {"text after the array",
         bytesOf("[" + a + "] trailing"),
         {"a"},
         "Part of the stored history could not be read."},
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
        // The stored value is now what was read: a second start finds nothing wrong.
        Owner next;
        HistoryStore(defaults, next.entries, next.problem).load();
        EXPECT_EQ(next.entries(), owner.entries());
        EXPECT_EQ(next.problem(), std::nullopt);
        EXPECT_EQ(defaults.copies.size(), 1u);
    }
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
