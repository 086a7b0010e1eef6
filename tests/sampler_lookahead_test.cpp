// The move selection looks at values before it takes them; whatever it
// looks at and leaves must still come next, across batch ends, with the
// own sequence and with the platform's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "sampler/sampler.h"

namespace {

// Takes values in runs of 1 to 4 after looking 5 ahead, as a move does,
// mixed with single draws, and returns everything taken in order.
std::vector<std::int32_t> take_like_moves(int total) {
  std::mt19937 gen(5);
  std::vector<std::int32_t> taken;
  while (static_cast<int>(taken.size()) < total) {
    if (gen() % 4 == 0) {
      taken.push_back(draw_random());
      continue;
    }
    rng::ensure(5);
    std::int32_t seen[5];
    for (int i = 0; i < 5; ++i) seen[i] = rng::peek(i);
    const int count = 1 + static_cast<int>(gen() % 4);
    for (int i = 0; i < count; ++i) taken.push_back(seen[i]);
    rng::take(count);
  }
  return taken;
}

TEST(Lookahead, ValuesLookedAtButNotTakenComeNext) {
  const bool own = rng::own_sequence;
  for (const bool use_own : {true, false}) {
    if (use_own && !own) continue;
    rng::own_sequence = use_own;
    seed_random(77);
    const std::vector<std::int32_t> taken = take_like_moves(5 * rng::kBatch);
    rng::own_sequence = own;
    ::srandom(77);
    for (std::size_t i = 0; i < taken.size(); ++i)
      ASSERT_EQ(taken[i], ::random()) << (use_own ? "own" : "platform") << " value " << i;
  }
}

}  // namespace
