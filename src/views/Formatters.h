#pragma once

#include <cstdint>
#include <string>

namespace plumo {

// A byte count in decimal file units: "Zero KB", "532 bytes", "75.5 MB", "1.23 GB".
std::string formatByteCount(std::int64_t bytes);

// How long ago `secondsAgo` was, in full English words: "5 minutes ago",
// "1 hour ago", "2 days ago". Callers handle "just now" themselves.
std::string relativeTimePhrase(double secondsAgo);

}  // namespace plumo
