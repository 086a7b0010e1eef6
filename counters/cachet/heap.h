// The heap that the process holds, as the cachet program's allocator counts
// it (allocator.cpp, linked into the program only). Elsewhere, in tests and
// benchmarks that link the counter alone, nothing counts and in_use() stays 0.
#pragma once

#include <atomic>
#include <cstddef>

namespace cachet::heap {

inline std::atomic<std::size_t> bytes_in_use{0};

inline std::size_t in_use() { return bytes_in_use.load(std::memory_order_relaxed); }

}  // namespace cachet::heap
