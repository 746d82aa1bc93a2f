// The products of many rows against a double-precision computation: plain and
// packed weights, strided operands, every fused epilogue, and sizes that are no
// multiple of any vector or block length. Packed weights are held in 16 bits, so
// the packed products are checked against the weights as rounded.
#include "speech/kernels/MatrixProduct.h"

#include "speech/kernels/CpuFeatures.h"
#include "speech/kernels/HalfPrecision.h"
#include "speech/kernels/PackedProductAvx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace plumo::test {
namespace {

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> spread(0.0f, 1.0f);
    std::vector<float> values(count);
    for (auto& v : values) v = spread(random);
    return values;
}

double gelu(double v) {
    return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
}

struct Case {
    const char* name;
    int m, in, out;
    Epilogue epilogue;
    bool bias;
};

const Case kCases[] = {
    {"one row", 1, 5, 3, {}, false},
    {"odd sizes", 7, 37, 29, {}, false},
    {"bias", 94, 72, 216, {}, true},
    {"bias and accumulate", 33, 96, 72, {.accumulate = true}, true},
    {"bias and gelu", 50, 72, 288, {.gelu = true}, true},
    {"scale", 64, 24, 130, {.scale = 0.25f}, false},
    {"scale, bias and accumulate", 20, 40, 50, {.accumulate = true, .scale = 0.5f}, true},
    // Deeper than one pass along `in` of the AVX2 kernels, with a short last panel and a
    // short last tile: each pass's sums reach the output once, the bias and gelu only once.
    {"deep, accumulate and gelu", 13, 4500, 45, {.accumulate = true, .gelu = true}, true},
    {"more rows than a row block", 150, 300, 20, {.accumulate = true, .scale = 0.5f}, false},
    {"narrower than a panel", 5, 8, 7, {.gelu = true}, true},
    {"whole panels and tiles", 12, 256, 32, {}, true},
};

// y = epilogue(x · Wᵀ) in doubles, W as [out][in]; y holds what the output held before.
std::vector<double> expected(const Case& c, const std::vector<float>& x, long ldx,
                             const std::vector<float>& w, const std::vector<float>& bias,
                             const std::vector<float>& before, long ldy) {
    std::vector<double> y(static_cast<std::size_t>(c.m) * static_cast<std::size_t>(c.out));
    for (int r = 0; r < c.m; ++r)
        for (int o = 0; o < c.out; ++o) {
            double sum = 0;
            for (int i = 0; i < c.in; ++i)
                sum += static_cast<double>(x[static_cast<std::size_t>(r * ldx + i)]) *
                       w[static_cast<std::size_t>(o * c.in + i)];
            if (c.bias)
                sum += bias[static_cast<std::size_t>(o)];
            sum *= c.epilogue.scale;
            if (c.epilogue.accumulate)
                sum += before[static_cast<std::size_t>(r * ldy + o)];
            if (c.epilogue.gelu)
                sum = gelu(sum);
            y[static_cast<std::size_t>(r * c.out + o)] = sum;
        }
    return y;
}

TEST(MatrixProduct, PlainAndPackedWeightsGiveTheProduct) {
    unsigned seed = 1;
    for (const Case& c : kCases) {
        // Rows of x and y a few floats longer than their data: the strides must be honoured.
        const long ldx = c.in + 3, ldy = c.out + 5;
        const auto x = noise(static_cast<std::size_t>(c.m * ldx), seed++);
        const auto w = noise(static_cast<std::size_t>(c.out * c.in), seed++);
        const auto bias = noise(static_cast<std::size_t>(c.out), seed++);
        const auto before = noise(static_cast<std::size_t>(c.m * ldy), seed++);
        auto want = expected(c, x, ldx, w, bias, before, ldy);
        Epilogue epilogue = c.epilogue;
        epilogue.bias = c.bias ? bias.data() : nullptr;

        auto check = [&](const std::vector<float>& y, const std::string& form) {
            for (int r = 0; r < c.m; ++r) {
                for (int o = 0; o < c.out; ++o)
                    ASSERT_NEAR(y[static_cast<std::size_t>(r * ldy + o)],
                                want[static_cast<std::size_t>(r * c.out + o)], 2e-5 * std::sqrt(c.in) + 1e-5)
                        << c.name << ", " << form << ", row " << r << " column " << o;
                // Nothing beyond a row's end is written.
                for (long o = c.out; o < ldy; ++o)
                    ASSERT_EQ(y[static_cast<std::size_t>(r * ldy + o)],
                              before[static_cast<std::size_t>(r * ldy + o)])
                        << c.name << ", " << form;
            }
        };
        std::vector<float> y = before;
        multiply(c.m, c.out, c.in, x.data(), ldx, w.data(), 1, c.in, y.data(), ldy, epilogue);
        check(y, "plain");

        // The packed weights are the half-precision ones.
        std::vector<std::uint16_t> half(w.size());
        convertToHalf(w.data(), w.size(), half.data());
        std::vector<float> rounded(w.size());
        convertFromHalf(half.data(), half.size(), rounded.data());
        want = expected(c, x, ldx, rounded, bias, before, ldy);

        const auto packed = PackedMatrix::pack(w.data(), c.in, c.out, ProductPrecision::f32);
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed.in(), c.in);
        EXPECT_EQ(packed.out(), c.out);
        EXPECT_EQ(packed.bytes(), PackedMatrix::bytesFor(c.in, c.out, ProductPrecision::f32));
        y = before;
        multiply(c.m, x.data(), ldx, packed, y.data(), ldy, epilogue);
        check(y, "packed");

        // Packed into the caller's storage, as a model does: bytesFor must cover all that is written.
        const std::size_t bytes = PackedMatrix::bytesFor(c.in, c.out, ProductPrecision::f32);
        constexpr std::size_t kGuard = 256;
        std::vector<std::uint64_t> words((bytes + kGuard) / sizeof(std::uint64_t) + 1);
        auto* storage = reinterpret_cast<std::uint8_t*>(words.data());
        // From each type a file may store, as a model does: an F16 source gives the same weights,
        // a bfloat16 one (here the rounded weights cut to bfloat16) nearly the same.
        std::vector<std::uint16_t> bfloat(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &rounded[i], sizeof bits);
            bfloat[i] = static_cast<std::uint16_t>(bits >> 16);
        }
        struct Source {
            const char* name;
            const void* data;
            WeightType type;
            bool exact;  // the same weights as rounded from F32
        };
        for (const Source& source : {Source{"f32", w.data(), WeightType::f32, true},
                                     Source{"f16", half.data(), WeightType::f16, true},
                                     Source{"bf16", bfloat.data(), WeightType::bf16, false}}) {
            std::memset(storage, 0xa5, bytes + kGuard);
            const auto placed =
                PackedMatrix::pack(source.data, source.type, c.in, c.out, ProductPrecision::f32, storage);
            for (std::size_t i = bytes; i < bytes + kGuard; ++i)
                ASSERT_EQ(storage[i], 0xa5) << c.name << ": written past bytesFor at " << i;
            y = before;
            multiply(c.m, x.data(), ldx, placed, y.data(), ldy, epilogue);
            if (source.exact) {
                check(y, std::string("packed into storage from ") + source.name);
            } else {
                // bfloat16 of the rounded weights: within its 8-bit mantissa.
                for (int r = 0; r < c.m; ++r)
                    for (int o = 0; o < c.out; ++o) {
                        const double v = want[static_cast<std::size_t>(r * c.out + o)];
                        ASSERT_NEAR(y[static_cast<std::size_t>(r * ldy + o)], v,
                                    0.02 * std::sqrt(c.in) + 0.01 * std::abs(v))
                            << c.name << ", from bf16";
                    }
            }
        }

        // The AVX2 kernels, tested on any processor with AVX2 whatever the ISA limit.
        if (cpuFeatures().vectors()) {
            std::vector<std::uint16_t> panels(avx2::packedBytes(c.in, c.out) / sizeof(std::uint16_t));
            ASSERT_TRUE(avx2::pack(w.data(), WeightType::f32, c.in, c.out, panels.data()));
            std::vector<float> scratch(avx2::scratchFloats(c.in));
            y = before;
            avx2::multiply(c.m, x.data(), ldx, panels.data(), c.in, c.out, y.data(), ldy, epilogue,
                           scratch.data());
            check(y, "AVX2 kernels");
            if (cpuFeatures().wideVectors()) {
                y = before;
                avx512::multiply(c.m, x.data(), ldx, panels.data(), c.in, c.out, y.data(), ldy, epilogue,
                                 scratch.data());
                check(y, "AVX-512 kernels");
            }
        }
    }
}

// The benchmark prints the kernel's name: it must say when the engine's own kernels are used.
TEST(MatrixProduct, KernelNameSaysWhoMultiplies) {
    const auto& cpu = cpuFeatures();
    EXPECT_EQ(productKernelName(94, 384, 1536, ProductPrecision::f32), !cpu.vectorPackedProducts()
                                                                           ? "own:plain"
                                                                       : cpu.wideVectors() ? "own:avx512"
                                                                                           : "own:avx2");
    if (cpuFeatures().productsBfloat16) {
        const std::string name = productKernelName(94, 384, 1536, ProductPrecision::bf16);
        EXPECT_NE(name.find(':'), std::string::npos) << name;
        EXPECT_EQ(name.find("own"), std::string::npos) << name;
    }
}

// b read as columns of a row-major matrix, as attention reads its keys.
TEST(MatrixProduct, StridedRightFactor) {
    const int m = 9, k = 24, n = 70;
    const long ldb = 72;  // three heads of 24 side by side; the middle one is used
    const auto a = noise(static_cast<std::size_t>(m * k), 11);
    const auto keys = noise(static_cast<std::size_t>(n * ldb), 12);
    std::vector<float> c(static_cast<std::size_t>(m * n));
    multiply(m, n, k, a.data(), k, keys.data() + 24, 1, ldb, c.data(), n, {.scale = 0.5f});
    for (int r = 0; r < m; ++r)
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int i = 0; i < k; ++i)
                sum += static_cast<double>(a[static_cast<std::size_t>(r * k + i)]) *
                       keys[static_cast<std::size_t>(j * ldb + 24 + i)];
            EXPECT_NEAR(c[static_cast<std::size_t>(r * n + j)], 0.5 * sum, 1e-4) << r << ", " << j;
        }
}

// bfloat16 keeps 8 bits of mantissa: the products agree to about 1 % of their spread.
TEST(MatrixProduct, Bfloat16ProductsStayClose) {
    if (!cpuFeatures().productsBfloat16)
        GTEST_SKIP() << "no native bfloat16 products on this processor";
    const int m = 40, in = 96, out = 80;
    const auto x = noise(static_cast<std::size_t>(m * in), 21);
    const auto w = noise(static_cast<std::size_t>(out * in), 22);
    const auto packed = PackedMatrix::pack(w.data(), in, out, ProductPrecision::bf16);
    EXPECT_EQ(packed.precision(), ProductPrecision::bf16);
    std::vector<float> y(static_cast<std::size_t>(m * out));
    multiply(m, x.data(), in, packed, y.data(), out);
    for (int r = 0; r < m; ++r)
        for (int o = 0; o < out; ++o) {
            double sum = 0;
            for (int i = 0; i < in; ++i)
                sum += static_cast<double>(x[static_cast<std::size_t>(r * in + i)]) *
                       w[static_cast<std::size_t>(o * in + i)];
            EXPECT_NEAR(y[static_cast<std::size_t>(r * out + o)], sum, 0.1 + 0.01 * std::abs(sum));
        }

    // Packed from a half-precision or bfloat16 file, the same weights give the same products,
    // bit for bit, as from their float values.
    std::vector<std::uint16_t> half(w.size()), bfloat(w.size());
    convertToHalf(w.data(), w.size(), half.data());
    std::vector<float> widened(w.size());
    convertFromHalf(half.data(), half.size(), widened.data());
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &widened[i], sizeof bits);
        bfloat[i] = static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
    }
    auto productOf = [&](const void* weights, WeightType type) {
        std::vector<std::uint64_t> storage(PackedMatrix::bytesFor(in, out, ProductPrecision::bf16) / 8 + 1);
        const auto p = PackedMatrix::pack(weights, type, in, out, ProductPrecision::bf16, storage.data());
        std::vector<float> result(static_cast<std::size_t>(m * out));
        multiply(m, x.data(), in, p, result.data(), out);
        return result;
    };
    const auto fromFloats = productOf(widened.data(), WeightType::f32);
    EXPECT_EQ(productOf(half.data(), WeightType::f16), fromFloats);
    EXPECT_EQ(productOf(bfloat.data(), WeightType::bf16), fromFloats);
}

// The encoder's attention in bfloat16: a dense b read as columns (the keys), then
// a left factor rounded in place, row after row, into a dense matrix at the start
// of its own float rows (the softmax weights). Both agree with double sums of the
// operands as rounded, so the in-place rounding lost nothing it had not yet read.
TEST(MatrixProduct, Bfloat16OperandsAndRoundingInPlace) {
    if (!cpuFeatures().productsBfloat16)
        GTEST_SKIP() << "no native bfloat16 products on this processor";
    auto rounded = [](const std::vector<float>& values) {
        std::vector<std::uint16_t> out(values.size());
        roundToBfloat16(values.data(), values.size(), out.data());
        return out;
    };
    auto widen = [](std::uint16_t v) {
        const std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return static_cast<double>(f);
    };
    // Σ a[i] · b[i · bStride] over `count` bfloat16 values, in doubles.
    auto dot = [&](const std::uint16_t* a, const std::uint16_t* b, std::size_t bStride, int count) {
        double sum = 0;
        for (int i = 0; i < count; ++i) sum += widen(a[i]) * widen(b[static_cast<std::size_t>(i) * bStride]);
        return sum;
    };
    const int m = 19, k = 64, n = 150;
    const auto q = noise(static_cast<std::size_t>(m * k), 31);
    const auto keys = noise(static_cast<std::size_t>(n * k), 32);
    const auto q16 = rounded(q), keys16 = rounded(keys);
    std::vector<float> scores(static_cast<std::size_t>(m * n));
    multiply(m, n, k, q16.data(), k, keys16.data(), 1, k, scores.data(), n, {.scale = 0.125f});
    for (int r = 0; r < m; ++r)
        for (int j = 0; j < n; ++j) {
            const double sum = dot(q16.data() + r * k, keys16.data() + j * k, 1, k);
            EXPECT_NEAR(scores[static_cast<std::size_t>(r * n + j)], 0.125 * sum, 1e-4) << r << ", " << j;
        }

    const auto before = rounded(scores);  // what rounding elsewhere gives
    auto* weights = reinterpret_cast<std::uint16_t*>(scores.data());
    for (int r = 0; r < m; ++r)
        roundToBfloat16(scores.data() + static_cast<std::size_t>(r * n), static_cast<std::size_t>(n),
                        weights + static_cast<std::size_t>(r * n));
    ASSERT_TRUE(std::equal(before.begin(), before.end(), weights));
    const auto values = noise(static_cast<std::size_t>(n * k), 33);
    const auto values16 = rounded(values);
    std::vector<float> out(static_cast<std::size_t>(m * k));
    multiply(m, k, n, weights, n, values16.data(), k, 1, out.data(), k);
    for (int r = 0; r < m; ++r)
        for (int i = 0; i < k; ++i) {
            const double sum =
                dot(before.data() + r * n, values16.data() + i, static_cast<std::size_t>(k), n);
            EXPECT_NEAR(out[static_cast<std::size_t>(r * k + i)], sum, 1e-3) << r << ", " << i;
        }
}

// Ties go to the even neighbour; every length, also one that leaves a partial
// vector, rounds each value alone.
TEST(MatrixProduct, RoundingToBfloat16IsToNearestEven) {
    struct Rounding {
        std::uint32_t bits;      // a float
        std::uint16_t expected;  // its upper half as rounded
    };
    const Rounding cases[] = {
        {0x3f800000u, 0x3f80u},  // 1 exactly
        {0x3f808000u, 0x3f80u},  // halfway above 1: down to the even 1
        {0x3f818000u, 0x3f82u},  // halfway above 1 + 2⁻⁷: up to the even neighbour
        {0x3f808001u, 0x3f81u},  // just past halfway: up
        {0xbf80ffffu, 0xbf81u},  // negative, just below the next value: up in magnitude
        {0x00000001u, 0x0000u},  // the smallest denormal: to zero
        {0x7f7fffffu, 0x7f80u},  // the largest float: past the largest bfloat16, to infinity
    };
    std::vector<float> values;
    std::vector<std::uint16_t> expected;
    for (int copy = 0; copy < 3; ++copy)  // 21 values: one whole vector and a partial one
        for (const Rounding& c : cases) {
            float v;
            std::memcpy(&v, &c.bits, sizeof v);
            values.push_back(v);
            expected.push_back(c.expected);
        }
    for (std::size_t count : {std::size_t{1}, std::size_t{7}, values.size()}) {
        std::vector<std::uint16_t> out(count);
        roundToBfloat16(values.data(), count, out.data());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin())) << count << " values";
    }
}

}  // namespace
}  // namespace plumo::test
