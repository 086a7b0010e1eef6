// Cache of component counts. A component is identified by a compact byte
// encoding (its sorted variables and the ids of its shortened clauses, each
// list as gaps or as a bitmap, see put_id_list) together with a 64-bit hash
// of that encoding.
// The bytes are compared in full on a hit, so a hash collision can never
// return a wrong count. Memory is bounded: when the estimate of what the
// entries hold passes the bound, the least recently used entries go until
// three quarters of the bound remain.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace cachet {

class ComponentCache {
 public:
  explicit ComponentCache(std::size_t byte_limit);
  // Where the process's heap is counted (heap.h), entries also give way
  // when the whole heap passes three quarters of `bytes`, so that the
  // search, its learned clauses and the cache's own growth keep room below
  // `bytes`. 0: only the cache's own bound holds.
  void set_heap_bound(std::size_t bytes) { heap_bound_ = bytes; }
  ~ComponentCache();
  ComponentCache(const ComponentCache&) = delete;
  ComponentCache& operator=(const ComponentCache&) = delete;

  // Copies the count stored for the key into `count`; false on a miss.
  bool lookup(std::uint64_t hash, const std::uint8_t* key, std::uint32_t len, mpz_t count);
  void store(std::uint64_t hash, const std::uint8_t* key, std::uint32_t len, const mpz_t count);

  // Stores are numbered by a tick. Withdraws every entry stored after
  // `tick` that is still held (the counts found in a search that turned out
  // to be doomed are not to be trusted elsewhere).
  std::uint64_t tick() const { return tick_; }
  std::size_t purge_since(std::uint64_t tick);

  // Brings the slot of a hash towards the processor ahead of its lookup.
  void prefetch(std::uint64_t hash) const {
    __builtin_prefetch(&buckets_[hash & (buckets_.size() - 1)]);
  }

#ifndef NDEBUG
  // The debug build's check of the cache's bookkeeping, from scratch.
  void check() const;
#endif

  std::size_t entries() const { return live_; }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t evictions() const { return evicted_; }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  // An entry's key and count live in one heap block, its record: the hash,
  // the key's length, the count's limbs, then the key's bytes and the limbs.
  // One block instead of three and no mpz_t per entry, with the keys' dense
  // lists as bitmaps, took an entry from 187 to 130 bytes on
  // mc2021_track1_067 (the count's own figures after 20 s).
  struct Entry {
    std::uint8_t* record;      // nullptr for a free slot
    std::uint64_t last_use;    // tick of the last store or hit
    std::uint32_t generation;  // bumped each time the slot is reused
    std::uint32_t next;        // free list
  };
  struct Head {
    std::uint32_t hash_low;
    std::uint32_t hash_high;
    std::uint32_t len;
    std::uint32_t limbs;
  };
  struct Stored {
    std::uint64_t tick;
    std::uint32_t index;
    std::uint32_t generation;
  };

  static Head head_of(const std::uint8_t* record) {
    Head h;
    std::memcpy(&h, record, sizeof h);
    return h;
  }
  static std::size_t record_bytes(const Head& h) {
    return sizeof(Head) + h.len + std::size_t{h.limbs} * sizeof(mp_limb_t);
  }
  void grow_buckets();
  void place(std::uint32_t low, std::uint32_t index);
  void evict(bool pressed);
  void unlink(std::uint32_t index);
  bool held(const Stored& s) const {
    return entries_[s.index].record && entries_[s.index].generation == s.generation;
  }

  bool heap_tight(std::size_t growth) const;

  std::size_t limit_;
  std::size_t heap_bound_ = 0;
  std::size_t bytes_ = 0;
  std::size_t live_ = 0;
  std::uint64_t tick_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint32_t free_ = kNone;
  // Open addressing with linear probing; a slot holds the entry's index and
  // the low half of its hash, which gives its home slot (the table has at
  // most 2^32 slots) and settles most mismatches without touching the entry.
  struct Slot {
    std::uint32_t low;
    std::uint32_t index;  // kNone: empty
  };
  static std::uint32_t low_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
  static std::uint32_t high_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32);
  }
  std::vector<Slot> buckets_;   // a power of two, at most half full
  std::vector<Entry> entries_;  // live and free slots
  std::vector<Stored> stores_;  // stores in tick order, for purge_since
  std::vector<std::pair<std::uint64_t, std::uint32_t>>
      order_;  // evict's scratch, kept for its room
};

// Appends a sorted list of `count` ids to a key, in a form that tells where
// it ends and that differs for different lists.
void put_id_list(std::vector<std::uint8_t>& out, const std::uint32_t* ids, std::uint32_t count);

// 64-bit hash of a byte string.
std::uint64_t hash_bytes(const std::uint8_t* data, std::size_t len);

}  // namespace cachet
