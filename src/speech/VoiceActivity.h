#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace plumo {

struct SampleRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const SampleRange&) const = default;
};

// Splits audio into consecutive windows of at most `maxLength` samples that
// cover it all. A long recording is cut where it is quietest: an energy-based
// voice-activity detector looks at 100-ms frames in the second half of each
// window and cuts in the middle of the longest run of unvoiced frames there,
// or at the quietest frame when every frame is voiced.
std::vector<SampleRange> splitAtQuietPoints(std::span<const float> samples, std::size_t maxLength);

// Consecutive windows of exactly `maxLength` samples (the last one shorter).
std::vector<SampleRange> splitEvenly(std::size_t count, std::size_t maxLength);

}  // namespace plumo
