// The component cache on its own: what it hands back is what was stored
// under the same bytes, whatever the hashes say, through eviction and
// withdrawal; and the key lists it is given never collide.
#include "counters/cachet/cache.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> key_of(const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint8_t> key;
  cachet::put_id_list(key, ids.data(), static_cast<std::uint32_t>(ids.size()));
  return key;
}

bool find(cachet::ComponentCache& cache, std::uint64_t hash, const std::vector<std::uint8_t>& key,
          mpz_class& count) {
  return cache.lookup(hash, key.data(), static_cast<std::uint32_t>(key.size()), count.get_mpz_t());
}

void put(cachet::ComponentCache& cache, std::uint64_t hash, const std::vector<std::uint8_t>& key,
         const mpz_class& count) {
  cache.store(hash, key.data(), static_cast<std::uint32_t>(key.size()), count.get_mpz_t());
}

// Counts of no limb, one and many; keys that share a hash, that share the
// low half of one (the slot's part), and an empty key.
TEST(CachetCache, HandsBackWhatWasStoredUnderTheSameBytes) {
  struct Case {
    const char* name;
    std::uint64_t hash;
    std::vector<std::uint8_t> key;
    mpz_class count;
  };
  const std::vector<Case> cases = {
      {"zero count", 7, {1, 2, 3}, 0},
      {"one limb", 7, {1, 2, 4}, 12345},
      {"many limbs", 7, {1, 2}, (mpz_class(1) << 700) + 3},
      {"empty key", 7, {}, 2},
      {"same low half", 0x100000007ull, {1, 2, 3}, 99},
      {"other hash", 0xdeadbeefcafef00dull, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 5},
  };
  cachet::ComponentCache cache(std::size_t{1} << 20);
  for (const Case& c : cases) put(cache, c.hash, c.key, c.count);
  EXPECT_EQ(cache.entries(), cases.size());
  for (const Case& c : cases) {
    mpz_class got = -1;
    ASSERT_TRUE(find(cache, c.hash, c.key, got)) << c.name;
    EXPECT_EQ(got, c.count) << c.name;
  }
  mpz_class got;
  EXPECT_FALSE(find(cache, 7, {1, 2, 5}, got)) << "a key never stored, on a hash in use";
  EXPECT_FALSE(find(cache, 8, {1, 2, 3}, got)) << "a stored key, under another hash";
}

// A bound far below what is stored: the cache stays under it, keeps the
// most recent entries, and whatever it still finds is right.
TEST(CachetCache, EvictsTheLeastRecentAndStaysUnderItsBound) {
  const std::size_t bound = std::size_t{64} << 10;
  cachet::ComponentCache cache(bound);
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> hashes;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    hashes.push_back(rng());
    put(cache, hashes.back(), key_of({i, i + 1, 3 * i + 7}), mpz_class(i) << (i % 300));
    ASSERT_LE(cache.bytes(), bound);
  }
  EXPECT_GT(cache.evictions(), 0u);
  std::size_t found = 0;
  for (std::uint32_t i = 0; i < hashes.size(); ++i) {
    mpz_class got;
    if (!find(cache, hashes[i], key_of({i, i + 1, 3 * i + 7}), got)) continue;
    ++found;
    EXPECT_EQ(got, mpz_class(i) << (i % 300)) << i;
  }
  EXPECT_GT(found, 0u);
  mpz_class got;
  EXPECT_TRUE(find(cache, hashes.back(), key_of({19999, 20000, 3 * 19999 + 7}), got));
}

TEST(CachetCache, WithdrawsOnlyWhatWasStoredAfterTheTick) {
  cachet::ComponentCache cache(std::size_t{1} << 20);
  put(cache, 1, {1}, 10);
  put(cache, 2, {2}, 20);
  const std::uint64_t tick = cache.tick();
  put(cache, 3, {3}, 30);
  put(cache, 4, {4}, 40);
  EXPECT_EQ(cache.purge_since(tick), 2u);
  mpz_class got;
  EXPECT_TRUE(find(cache, 1, {1}, got));
  EXPECT_TRUE(find(cache, 2, {2}, got));
  EXPECT_FALSE(find(cache, 3, {3}, got));
  EXPECT_FALSE(find(cache, 4, {4}, got));
  // A withdrawn slot is used again and the new entry found.
  put(cache, 3, {3}, 31);
  ASSERT_TRUE(find(cache, 3, {3}, got));
  EXPECT_EQ(got, 31);
}

// Thousands of keys on three neighbouring home slots: one run far longer
// than the distance a slot tells (255), a table that grows under it, and
// withdrawals all through it that shift the rest back; every key is found
// or not as stored and withdrawn, again after new stores fill the holes.
TEST(CachetCache, KeepsALongRunOfFewHomesThroughGrowthAndWithdrawal) {
  constexpr std::uint32_t kKeys = 3000;
  // The high halves differ, the low halves are 5, 6 and 7 in turn.
  const auto hash_of = [](std::uint32_t i) { return std::uint64_t{i} << 32 | (5 + i % 3); };
  const auto key = [](std::uint32_t i) { return key_of({i, 2 * i + 1}); };
  cachet::ComponentCache cache(std::size_t{1} << 26);
  std::uint64_t half = 0;
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    if (i == kKeys / 2) half = cache.tick();
    put(cache, hash_of(i), key(i), mpz_class(i) + 1);
  }
  ASSERT_EQ(cache.entries(), kKeys);
  const auto expect_found = [&](std::uint32_t from, std::uint32_t to, bool found, int round) {
    for (std::uint32_t i = from; i < to; ++i) {
      mpz_class got = -1;
      ASSERT_EQ(find(cache, hash_of(i), key(i), got), found) << "round " << round << " key " << i;
      if (found) {
        EXPECT_EQ(got, mpz_class(i) + 1 + round) << "round " << round << " key " << i;
      }
    }
  };
  expect_found(0, kKeys, true, 0);
  EXPECT_EQ(cache.purge_since(half), kKeys - kKeys / 2);
#ifndef NDEBUG
  cache.check();
#endif
  expect_found(0, kKeys / 2, true, 0);
  expect_found(kKeys / 2, kKeys, false, 0);
  for (std::uint32_t i = kKeys / 2; i < kKeys; ++i) {
    put(cache, hash_of(i), key(i), mpz_class(i) + 2);
  }
#ifndef NDEBUG
  cache.check();
#endif
  expect_found(0, kKeys / 2, true, 0);
  expect_found(kKeys / 2, kKeys, true, 1);
}

// Sorted lists of ids from a few ranges, sparse ones written as gaps and
// dense ones as bitmaps: equal keys only for equal lists, also when two
// lists are put one after the other as a component's two lists are.
TEST(CachetCache, KeyListsOfDifferentIdsNeverCollide) {
  std::map<std::string, std::vector<std::uint32_t>> seen;
  std::size_t bitmaps = 0;
  for (std::uint32_t base : {0u, 1u, 200u, 70000u}) {
    for (std::uint32_t mask = 0; mask < (1u << 12); ++mask) {
      std::vector<std::uint32_t> ids;
      for (std::uint32_t b = 0; b < 12; ++b) {
        // Spread the upper bits so that some lists span past one varint byte.
        if (mask >> b & 1) ids.push_back(base + (b < 9 ? b : b * 40));
      }
      const std::vector<std::uint8_t> bytes = key_of(ids);
      bitmaps += !bytes.empty() && (bytes[0] & 1);
      const auto [at, fresh] = seen.emplace(std::string(bytes.begin(), bytes.end()), ids);
      EXPECT_TRUE(fresh || at->second == ids) << "base " << base << " mask " << mask;
    }
  }
  EXPECT_GT(bitmaps, 0u) << "no list was dense enough for a bitmap";
  std::set<std::string> pairs;
  for (std::uint32_t a = 0; a < 64; ++a) {
    for (std::uint32_t b = 0; b < 64; ++b) {
      std::vector<std::uint32_t> first, second;
      for (std::uint32_t k = 0; k < 6; ++k) {
        if (a >> k & 1) first.push_back(k);
        if (b >> k & 1) second.push_back(k);
      }
      std::vector<std::uint8_t> key = key_of(first);
      cachet::put_id_list(key, second.data(), static_cast<std::uint32_t>(second.size()));
      EXPECT_TRUE(pairs.emplace(key.begin(), key.end()).second) << a << " " << b;
    }
  }
}

}  // namespace
