#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plumo {

// A byte count in decimal file units, as file sizes are shown: "Zero KB", "532 bytes",
// "12 KB", "75.5 MB", "1.23 GB" (no digits after the point for KB, one for MB, two above).
std::string formatByteCount(std::int64_t bytes);

// The size of a speech model, wherever one is shown (the picker, a download's whole,
// Downloaded Models): whole units from ten up, one digit after the point below
// ten: "152 MB", "5.4 MB", "1.5 GB", "300 KB". One model has one figure everywhere.
std::string formatModelSize(std::int64_t bytes);

// How much of a download has arrived, in the unit of the whole, which reads as
// formatModelSize gives it: "45 of 151 MB", "0.4 of 1.5 GB", "120 of 300 KB";
// without a whole, the amount alone ("2.5 MB"); nothing at all before the first
// byte. What arrived is never rounded up past what has: it reads as the whole only
// when it is. With `steadyWidth`, the amount is padded in front with figure spaces
// (U+2007) to as many characters as the whole, so that a centred text does not
// move sideways as its digits change.
std::string downloadAmountText(std::uint64_t received, std::optional<std::uint64_t> total,
                               bool steadyWidth = false);

// How long ago `secondsAgo` was, in full English words: "5 minutes ago",
// "1 hour ago", "2 days ago". Callers handle "just now" themselves.
std::string relativeTimePhrase(double secondsAgo);

}  // namespace plumo
