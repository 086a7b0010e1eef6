#pragma once

#include <cstddef>

namespace cachet::heap {

// From here on, an allocation that would bring the heap in use past `bytes`,
// or that the system refuses (then `refused` is true), calls `on_exhausted`,
// which must not return and must not allocate.
void bound(std::size_t bytes, void (*on_exhausted)(bool refused));

}  // namespace cachet::heap
