/*
 * Table tests for the text formatters: byte counts, download progress, and relative-time phrases.
 */
#include "views/Formatters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace plumo {
namespace {

// Units are decimal (1000). Each value is rounded to the digits its unit shows, and may round up
// into the next unit: 999,500 bytes is 999.5 KB, which rounds to "1 MB".
TEST(Formatters, ByteCountsInDecimalUnitsWithTheDigitsOfEachUnit) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {532, "532 bytes"},
        {1'000, "1 KB"},
        {12'345, "12 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},  // rounds up into the next unit
        {75'500'000, "75.5 MB"},
        {75'000'000, "75 MB"},  // no trailing zero
        {151'060'000, "151.1 MB"},
        {999'960'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {12'345'678'901, "12.35 GB"},
        {2'000'000'000'000, "2 TB"},
        {-75'500'000, "-75.5 MB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(formatByteCount(bytes), text) << bytes;
    }
    // INT64_MIN has no positive counterpart, so only a non-empty result is required.
    EXPECT_FALSE(formatByteCount(INT64_MIN).empty());
}

// Both figures use the unit of the total, and the received figure is rounded down: 45.99 MB shows
// as "45", while totals round normally (966.99 becomes "967").
TEST(Formatters, DownloadAmountsInTheUnitOfTheWhole) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        const char* text;
    };
    const Case cases[] = {
        {0, std::nullopt, ""},  // nothing yet: nothing to say
        {2'480'000, std::nullopt, "2.5 MB"},
        {0, 151'060'000, "0 of 151 MB"},
        {45'990'000, 151'060'000, "45 of 151 MB"},  // never rounded up past what arrived
        {151'059'999, 151'060'000, "151 of 151 MB"},
        {151'060'000, 151'060'000, "151 of 151 MB"},
        {289'000'000, 290'100'000, "289 of 290 MB"},
        {400'000'000, 966'990'000, "400 of 967 MB"},
        {400'000'000, 1'500'000'000, "0.4 of 1.5 GB"},  // under ten: one digit after the point
        {1'250'000, 1'310'000, "1.2 of 1.3 MB"},
        {120'000, 300'000, "120 of 300 KB"},
        {120, 300, "120 of 300 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downloadAmountText(c.received, c.total), c.text) << c.received;
    }
}

// Whole units are truncated (119 s is "1 minute ago"), and a negative age reads as "0 seconds
// ago".
TEST(Formatters, RelativePhrasesInFullWords) {
    const std::pair<double, const char*> cases[] = {
        {1, "1 second ago"},         {45, "45 seconds ago"}, {60, "1 minute ago"}, {119, "1 minute ago"},
        {300, "5 minutes ago"},      {7200, "2 hours ago"},  {86400, "1 day ago"}, {3 * 86400, "3 days ago"},
        {14 * 86400, "2 weeks ago"}, {-5, "0 seconds ago"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(relativeTimePhrase(seconds), text) << seconds;
    }
}

}  // namespace
}  // namespace plumo
