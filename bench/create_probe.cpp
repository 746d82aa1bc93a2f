/*
 * Times one bf16 matrix product with fused bias and GELU for three input widths, packing the
 * 384-column weights once per width and then calling the product on three threads in turn,
 * printing how long each thread's single call takes.
 */
#include "speech/kernels/MatrixProduct.h"
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
using namespace plumo;
using C = std::chrono::steady_clock;
static double ms(C::time_point s) { return std::chrono::duration<double, std::milli>(C::now() - s).count(); }
int main() {
    for (int in : {240, 384, 1536}) {
        const int rows = 188;
        std::vector<float> w(size_t(in) * 384, 0.01f), a(size_t(rows) * in, 1.0f), bias(384);
        auto p = PackedMatrix::pack(w.data(), in, 384, ProductPrecision::bf16);
        for (int t = 0; t < 3; ++t) {
            // Each pass starts a new thread and joins it before the next, so every timed call is
            // the first on its thread and no two calls overlap.
            std::thread th([&] {
                std::vector<float> c(size_t(rows) * 384);
                auto s = C::now();
                multiply(rows, a.data(), in, p, c.data(), 384, {.bias = bias.data(), .gelu = true});
                std::printf("in %d thread %d: first %.2f ms\n", in, t, ms(s));
            });
            th.join();
        }
    }
}
