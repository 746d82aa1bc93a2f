#pragma once

#include <cstdint>
#include <string>

namespace plumo {

// A byte count in decimal file units, as file sizes are shown: "Zero KB", "532 bytes",
// "12 KB", "75.5 MB", "1.23 GB" (no digits after the point for KB, one for MB, two above).
std::string formatByteCount(std::int64_t bytes);

// How long ago `secondsAgo` was, in full English words: "5 minutes ago",
// "1 hour ago", "2 days ago". Callers handle "just now" themselves.
std::string relativeTimePhrase(double secondsAgo);

}  // namespace plumo
