// A hop of the enhancer allocates nothing: operator new is counted around a run of hops.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

#include "speech_enhancer/model.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace enhancer {
namespace {

TEST(Model, HopsAllocateNothing) {
  DfRunParams params;  // every stage on every hop, post filter and attenuation mix included
  params.min_lsnr_db = -100.0f;
  params.max_lsnr_erb_db = 100.0f;
  params.max_lsnr_df_db = 100.0f;
  params.use_post_filter = true;
  params.attenuation_limit_db = 12.0f;
  auto made = DfModel::create(DfArchive::load_embedded(), params);
  ASSERT_TRUE(made.ok());
  DfModel m = std::move(made).value();
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> x(480 * 20), y(480);
  for (auto& v : x) v = nd(rng);
  size_t ok = 0;
  g_allocations = 0;
  g_counting = true;
  for (size_t h = 0; h < 20; ++h)
    ok += m.process_frame(std::span<const float>(x.data() + h * 480, 480), y).ok();
  g_counting = false;
  EXPECT_EQ(ok, 20u);
  EXPECT_EQ(g_allocations.load(), 0u);
}

}  // namespace
}  // namespace enhancer
