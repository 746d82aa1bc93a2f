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
        HistoryStore(defaults_, other.entries).load();
        return other.entries();
    }

    MemoryDefaults defaults_;
    Owner owner_;
    HistoryStore store_{defaults_, owner_.entries};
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

TEST_F(HistoryStoreTest, AnUnreadableValueStaysStoredUntilTheNextChange) {
    const Bytes damaged{'[', '{'};
    defaults_.setData(key, damaged);
    store_.load();
    EXPECT_TRUE(owner_.entries().empty());
    EXPECT_EQ(defaults_.dataForKey(key), damaged);

    store_.add("fresh", "en");
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].text, "fresh");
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
