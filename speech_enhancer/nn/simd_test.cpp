#include "speech_enhancer/nn/simd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace enhancer::nn {
namespace {

// Every shape class of the fast paths (full blocks, column and row remainders) against a double reference.
TEST(Products, MatchAPlainDoubleReference) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int64_t m : {1, 3, 4, 5, 10, 64})
    for (int64_t k : {1, 3, 9, 64, 160})
      for (int64_t p : {1, 7, 8, 15, 16, 17, 32, 96}) {
        std::vector<float> w(static_cast<size_t>(m * k)), c(static_cast<size_t>(k * p)), y(static_cast<size_t>(m * p));
        for (auto& v : w) v = u(rng);
        for (auto& v : c) v = u(rng);
        matmat(w.data(), m, k, c.data(), p, y.data());
        for (int64_t i = 0; i < m; ++i)
          for (int64_t j = 0; j < p; ++j) {
            double s = 0;
            for (int64_t q = 0; q < k; ++q) s += static_cast<double>(w[i * k + q]) * c[q * p + j];
            ASSERT_NEAR(y[i * p + j], s, 1e-5 * std::sqrt(static_cast<double>(k))) << m << "x" << k << "x" << p;
          }
        // The same matrix times each column of C is the matrix-vector product.
        std::vector<float> x(static_cast<size_t>(k)), yv(static_cast<size_t>(m));
        for (int64_t q = 0; q < k; ++q) x[q] = c[q * p];
        matvec(w.data(), m, k, x.data(), yv.data());
        for (int64_t i = 0; i < m; ++i) ASSERT_NEAR(yv[i], y[i * p], 1e-5 * std::sqrt(static_cast<double>(k)));
      }
}

}  // namespace
}  // namespace enhancer::nn
