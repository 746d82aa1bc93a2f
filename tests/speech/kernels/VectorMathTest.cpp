// The vectorised element-wise passes against the library functions, over
// lengths that leave a partial vector and values from the tails of each function.
#include "speech/kernels/VectorMath.h"

#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/HalfPrecision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace plumo::test {
namespace {

// Returns `count` evenly spaced values from `from` to `to`, both ends included; `count` must be at
// least two because the step divides by count - 1. For example, sweep(-12, 12, 4001) steps by
// 0.006 and passes exactly through 0.
std::vector<float> sweep(float from, float to, int count) {
    std::vector<float> values;
    for (int i = 0; i < count; ++i)
        values.push_back(from + (to - from) * static_cast<float>(i) / static_cast<float>(count - 1));
    return values;
}

TEST(VectorMath, GeluFollowsTheErrorFunction) {
    std::vector<float> x = sweep(-12.0f, 12.0f, 4001);  // not a multiple of eight
    // Appended edge inputs: both signed zeros, tiny values near zero, and magnitudes far into the
    // tails, where the result approaches x or zero.
    for (float v : {0.0f, -0.0f, 1e-8f, -1e-8f, 1e-3f, 30.0f, -30.0f, 200.0f, -200.0f}) x.push_back(v);
    std::vector<float> y = x;
    geluInPlace(y.data(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        // The reference is computed in double from the exact error-function form.
        const double expected = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        // The allowed error grows with the input: 5e-7 while |x| is at most 1, and 1e-4 at x =
        // ±200.
        EXPECT_NEAR(y[i], expected, 5e-7 * std::max(1.0, std::abs(v))) << "at " << v;
    }
}

TEST(VectorMath, SoftmaxSumsToOneAndKeepsTheOrder) {
    // A fixed seed keeps every run on the same inputs, so a failure repeats.
    std::mt19937 random(9);
    std::normal_distribution<float> spread(0.0f, 8.0f);
    for (int n : {1, 7, 8, 9, 15, 16, 17, 1500}) {  // partial vectors of eight and of sixteen
        std::vector<float> row(static_cast<std::size_t>(n));
        for (auto& v : row) v = spread(random);
        // The guard keeps n = 1 from writing past its single element.
        if (n > 2)
            row[1] = -1e30f;  // far below the rest: weight zero, no NaN
        std::vector<float> out = row;
        softmaxInPlace(out.data(), n);
        // The reference subtracts the row maximum before exponentiating, so with a spread of 8
        // nothing overflows, even in the 1500-long row.
        const double maximum = *std::max_element(row.begin(), row.end());
        double total = 0;
        for (float v : row) total += std::exp(static_cast<double>(v) - maximum);
        // Within the rounding of a float's x - max, which grows with the distance from the maximum.
        for (int i = 0; i < n; ++i) {
            const double expected =
                std::exp(static_cast<double>(row[static_cast<std::size_t>(i)]) - maximum) / total;
            // The bound is relative to each expected weight; the 1e-30 floor lets the entry at
            // -1e30, whose expected weight is zero, pass only if its output is essentially zero.
            EXPECT_NEAR(out[static_cast<std::size_t>(i)], expected, 4e-6 * expected + 1e-30)
                << n << " at " << i;
        }
    }
}

TEST(VectorMath, SumOfExponentialsLeavesOutBlockedEntries) {
    // There are 51865 values from -30 to 5; every third one, starting at index 0, is blocked with
    // -infinity.
    std::vector<float> logits = sweep(-30.0f, 5.0f, 51865);
    for (std::size_t i = 0; i < logits.size(); i += 3) logits[i] = -INFINITY;
    double expected = 0;
    // The reference skips blocked entries and subtracts the same maximum, 5, that is passed to the
    // function.
    for (float v : logits)
        if (v != -INFINITY)
            expected += std::exp(static_cast<double>(v) - 5.0);
    EXPECT_NEAR(sumOfExponentials(logits.data(), static_cast<int>(logits.size()), 5.0f), expected,
                1e-5 * expected);

    const float allBlocked[] = {-INFINITY, -INFINITY, -INFINITY};
    // With every entry blocked, the sum must be exactly zero, not NaN.
    EXPECT_EQ(sumOfExponentials(allBlocked, 3, 0.0f), 0.0);
}

// The decoder's single-row products against a double-precision sum, over row
// counts and lengths that leave partial blocks of four rows and of vectors.
TEST(VectorMath, RowProductsMatchADoubleSum) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    struct Case {
        int rows, columns;
        long stride;
    };
    // Cases whose stride exceeds their columns, such as 17 columns in rows of 24, put padding
    // between rows that must not enter any sum.
    for (const Case c : {Case{1, 1, 1}, Case{3, 7, 7}, Case{5, 17, 24}, Case{9, 64, 72}, Case{300, 384, 384},
                         Case{13, 1500, 1501}}) {
        std::vector<float> a(static_cast<std::size_t>(c.rows) * static_cast<std::size_t>(c.stride));
        // x is the column vector for dotRows and holds one weight per row for weightedRowSum, so
        // it is as long as the larger of the two.
        std::vector<float> x(static_cast<std::size_t>(std::max(c.rows, c.columns)));
        std::vector<float> bias(static_cast<std::size_t>(c.rows));
        for (auto* v : {&a, &x, &bias})
            for (auto& value : *v) value = noise(random);
        auto at = [&](int r, int i) {
            return static_cast<double>(a[static_cast<std::size_t>(r) * static_cast<std::size_t>(c.stride) +
                                         static_cast<std::size_t>(i)]);
        };

        // y starts at 2 and the expected value keeps that 2, so the call with true adds 0.5 times
        // the product, plus the bias, onto what y already holds.
        std::vector<float> y(static_cast<std::size_t>(c.rows), 2.0f);
        dotRows(a.data(), c.rows, c.columns, c.stride, x.data(), y.data(), 0.5f, bias.data(), true);
        for (int r = 0; r < c.rows; ++r) {
            double sum = 0;
            for (int i = 0; i < c.columns; ++i) sum += at(r, i) * x[static_cast<std::size_t>(i)];
            const double expected = 2.0 + 0.5 * sum + bias[static_cast<std::size_t>(r)];
            EXPECT_NEAR(y[static_cast<std::size_t>(r)], expected, 1e-5 * std::sqrt(c.columns) + 1e-5)
                << c.rows << "x" << c.columns << " row " << r;
        }

        // This is filled with 99, which the expected sums never include, so each output must be
        // overwritten rather than added to.
        std::vector<float> weighted(static_cast<std::size_t>(c.columns), 99.0f);
        weightedRowSum(a.data(), c.rows, c.columns, c.stride, x.data(), weighted.data());
        for (int i = 0; i < c.columns; ++i) {
            double sum = 0;
            for (int r = 0; r < c.rows; ++r) sum += x[static_cast<std::size_t>(r)] * at(r, i);
            EXPECT_NEAR(weighted[static_cast<std::size_t>(i)], sum, 1e-5 * std::sqrt(c.rows) + 1e-5)
                << c.rows << "x" << c.columns << " column " << i;
        }
    }
}

// Decodes half bits to a double. An exponent of zero gives mantissa·2^-24; otherwise the value is
// (1024 + mantissa)·2^(exponent - 25). For example, 0x3c00 has exponent 15 and decodes to 1.0.
double fromHalf(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f, mantissa = bits & 0x3ff;
    const double magnitude =
        exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return bits & 0x8000 ? -magnitude : magnitude;
}

// The logits' product: row counts that leave some of a block of four, lengths
// that leave a partial vector, against a double sum of the stored half values.
TEST(VectorMath, HalfPrecisionRowsMatchADoubleSum) {
    // The half-precision product needs the CPU's vector support; without it the test is skipped
    // rather than failed.
    if (!cpuFeatures().vectors())
        GTEST_SKIP() << "no F16C here";
    std::mt19937 random(4);
    std::normal_distribution<float> spread(0.0f, 1.0f);
    struct Case {
        int rows, columns;
    };
    // Row counts 5, 257, 1031 and 4099 leave one to three rows past a block of four; lengths 7,
    // 15, 17, 33 and 100 leave partial vectors.
    for (auto [rows, columns] : {Case{1, 1}, Case{3, 7}, Case{4, 8}, Case{5, 15}, Case{6, 16}, Case{7, 17},
                                 Case{257, 33}, Case{1031, 384}, Case{4099, 100}}) {
        std::vector<float> weights(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
        std::vector<float> x(static_cast<std::size_t>(columns));
        for (auto& v : weights) v = spread(random);
        for (auto& v : x) v = spread(random);
        std::vector<std::uint16_t> half(weights.size());
        // The reference reads back the stored half values, so the check covers the summation and
        // not the rounding to half.
        convertToHalf(weights.data(), weights.size(), half.data());
        std::vector<float> y(static_cast<std::size_t>(rows), -1.0f);
        halfGemv(rows, columns, half.data(), x.data(), y.data());
        for (int r = 0; r < rows; ++r) {
            double expected = 0, scale = 0;
            for (int i = 0; i < columns; ++i) {
                const double term = fromHalf(half[static_cast<std::size_t>(r * columns + i)]) *
                                    x[static_cast<std::size_t>(i)];
                expected += term;
                // The tolerance is relative to the sum of the terms' magnitudes, because
                // cancellation can make the exact result much smaller than its rounding error.
                scale += std::abs(term);
            }
            // ASSERT stops at the first bad row instead of reporting every failing row of a large
            // case.
            ASSERT_NEAR(y[static_cast<std::size_t>(r)], expected, 1e-5 * std::max(1.0, scale))
                << "row " << r << " of " << rows << "x" << columns;
        }
    }
}

}  // namespace
}  // namespace plumo::test
