// The load's conversions of weights to half precision: the values they give, and
// every NaN and infinity found wherever it lies (in a whole vector or in the
// elements past the last one) in each stored type.
#include "speech/kernels/HalfPrecision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace plumo::test {
namespace {

// `values` stored as `type`, as a model file holds them.
std::vector<std::uint16_t> stored16(WeightType type, const std::vector<float>& values) {
    std::vector<std::uint16_t> out;
    for (float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        out.push_back(type == WeightType::f16 ? floatToHalf(v) : static_cast<std::uint16_t>(bits >> 16));
    }
    return out;
}

// What the conversion gives for one stored value, one at a time in plain code.
std::uint16_t expectedHalf(WeightType type, float value, std::uint16_t stored) {
    switch (type) {
        case WeightType::f32:
            return floatToHalf(value);
        case WeightType::f16:
            return stored;
        case WeightType::bf16:
            return floatToHalf(bfloat16ToFloat(stored));
    }
    return 0;
}

TEST(HalfPrecision, WeightConversionsFindEveryNonFiniteValue) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const float poisons[] = {std::numeric_limits<float>::quiet_NaN(), kInfinity, -kInfinity};
    std::mt19937 random(5);
    std::normal_distribution<float> spread(0.0f, 0.5f);
    for (auto type : {WeightType::f32, WeightType::f16, WeightType::bf16}) {
        for (std::size_t count : {1, 7, 8, 9, 16, 17, 31, 33, 1000, 2500}) {
            std::vector<float> values(count);
            for (auto& v : values) v = spread(random);
            // Finite edges: the largest half, a negative zero, a float subnormal.
            values[count / 2] = 65504.0f;
            values[count - 1] = count > 1 ? -0.0f : 1e-40f;
            if (count > 2)
                values[0] = 1e-40f;
            auto sixteen = stored16(type, values);
            const void* source =
                type == WeightType::f32 ? static_cast<const void*>(values.data()) : sixteen.data();

            std::vector<std::uint16_t> half(count, 0xdead);
            ASSERT_TRUE(weightsToHalf(type, source, count, half.data())) << count;
            ASSERT_TRUE(finiteWeights(type, source, count)) << count;
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(half[i], expectedHalf(type, values[i], type == WeightType::f32 ? 0 : sixteen[i]))
                    << "type " << static_cast<int>(type) << ", " << count << " values, at " << i;

            for (std::size_t at : {std::size_t{0}, count / 2, count - 1}) {
                for (float poison : poisons) {
                    auto poisoned = values;
                    poisoned[at] = poison;
                    auto poisoned16 = stored16(type, poisoned);
                    const void* bad = type == WeightType::f32 ? static_cast<const void*>(poisoned.data())
                                                              : poisoned16.data();
                    EXPECT_FALSE(weightsToHalf(type, bad, count, half.data()))
                        << "type " << static_cast<int>(type) << ", " << count << " values, " << poison
                        << " at " << at;
                    EXPECT_FALSE(finiteWeights(type, bad, count))
                        << "type " << static_cast<int>(type) << ", " << count << " values, " << poison
                        << " at " << at;
                }
            }
        }
    }
}

}  // namespace
}  // namespace plumo::test
