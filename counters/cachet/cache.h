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

// Asks the system to back the 2 MiB pages inside [p, p + bytes) with huge
// pages, where it can; a no-op elsewhere.
void advise_huge_pages(void* p, std::size_t bytes);

// The allocator of the cache's two large arrays, the slots and the entries:
// the same blocks as std::allocator's, and so the same heap as counted, on
// huge pages. A lookup lands on a random slot and a random entry of arrays
// of tens of megabytes: on small pages nearly each is a miss of the
// translation buffer as well as of the data cache.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::operator new(n * sizeof(T));
    advise_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::operator delete(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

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
  // `hash` is the key's own (hash_bytes): the bytes and the high half of
  // the hash are compared in the record, the low half only as far as the
  // slot's place and tag tell it, so the same bytes stored under two hashes
  // that differ in the low half alone may be taken for one another.
  bool lookup(std::uint64_t hash, const std::uint8_t* key, std::uint32_t len, mpz_t count);
  void store(std::uint64_t hash, const std::uint8_t* key, std::uint32_t len, const mpz_t count);

  // Stores are numbered by a tick. Withdraws every entry stored after
  // `tick` that is still held (the counts found in a search that turned out
  // to be doomed are not to be trusted elsewhere).
  std::uint64_t tick() const { return tick_; }
  std::size_t purge_since(std::uint64_t tick);

  // Brings the slot of a hash towards the processor ahead of its lookup.
  void prefetch(std::uint64_t hash) const {
    __builtin_prefetch(&buckets_[low_of(hash) & (buckets_.size() - 1)]);
  }
  // The next step, once the slot has come: brings the first line of the
  // record that its run names for the hash, if any, where the head and the
  // key begin, so that a lookup soon after need not wait on it. (Sending
  // for more lines of a long key was slower.)
  void prefetch_record(std::uint64_t hash) const;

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
  // An entry's key and count live in one heap block, its record: the index
  // of its entry, the high half of the hash, the key's length, the count's
  // limbs, then the key's bytes and the limbs.
  // One block instead of three and no mpz_t per entry, with the keys' dense
  // lists as bitmaps, took an entry from 187 to 130 bytes on
  // mc2021_track1_067 (the count's own figures after 20 s).
  struct Entry {
    std::uint8_t* record;      // nullptr for a free slot
    std::uint64_t last_use;    // tick of the last store or hit
    std::uint32_t generation;  // bumped each time the slot is reused
    std::uint32_t link;  // a free entry: the next free one; a held one: the low half of its hash
  };
  struct Head {
    std::uint32_t index;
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
  void place(std::uint32_t low, std::uint8_t* record);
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
  // Open addressing with linear probing. A slot is one word: the address
  // of its entry's record in the low 48 bits (where the system's heap
  // lies), and above it a byte of the low half of the hash, mixed, and the
  // slot's distance from its home slot (at most 255: 255 says "this far or
  // further"). A lookup goes from the slot straight to the record, and a
  // slot of another home or tag, nearly every mismatch, touches neither the
  // record nor the entry; the distance also lets a removal shift a run back
  // without reading the records. 0: empty.
  struct Slot {
    std::uint64_t word;
  };
  static constexpr int kAddressBits = 48;
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kAddressBits) - 1;
  static constexpr std::uint32_t kFar = 255;
  static std::uint32_t low_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }
  static std::uint32_t high_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32);
  }
  // The slot's upper 16 bits for the low half of a hash at `distance`.
  static std::uint64_t mark_of(std::uint32_t low, std::size_t distance) {
    const std::uint32_t tag = (low * 0x9e3779b1u) >> 24;
    const std::uint32_t d = distance < kFar ? static_cast<std::uint32_t>(distance) : kFar;
    return std::uint64_t{tag << 8 | d} << kAddressBits;
  }
  static std::uint8_t* record_of(Slot slot) {
    return reinterpret_cast<std::uint8_t*>(slot.word & kAddressMask);
  }
  // The distance of a taken slot at `i` from its home.
  std::size_t distance_at(std::size_t i) const;
  std::vector<Slot, HugePageAllocator<Slot>> buckets_;    // a power of two, at most half full
  std::vector<Entry, HugePageAllocator<Entry>> entries_;  // live and free slots
  std::vector<Stored> stores_;                            // stores in tick order, for purge_since
  std::vector<std::pair<std::uint64_t, std::uint32_t>>
      order_;  // evict's scratch, kept for its room
};

// Appends a sorted list of `count` ids to a key, in a form that tells where
// it ends and that differs for different lists.
void put_id_list(std::vector<std::uint8_t>& out, const std::uint32_t* ids, std::uint32_t count);

// 64-bit hash of a byte string.
std::uint64_t hash_bytes(const std::uint8_t* data, std::size_t len);

}  // namespace cachet
