#include <algorithm>
#include <cstdint>
#include <vector>

#include "counters/cachet/simplifier.h"

namespace cachet {

// For each clause C, every clause D that C subsumes or strengthens holds
// all of C's variables, so it is among the occurrences of C's rarest one.
// D loses the literal whose negation C holds when C minus that literal is
// in D: D minus the literal is the resolvent of C and D and subsumes D.
void Simplifier::subsume() {
  std::vector<std::uint32_t> by_size;
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (!dead_[c]) by_size.push_back(static_cast<std::uint32_t>(c));
  }
  std::stable_sort(by_size.begin(), by_size.end(), [this](std::uint32_t a, std::uint32_t b) {
    return clauses_[a].size() < clauses_[b].size();
  });
  const Clock::time_point until = at(0.7);
  std::size_t work = 0;
  for (std::uint32_t c : by_size) {
    if (dead_[c] || unsat_) continue;
    if (++work % 1024 == 0 && past(until)) break;
    const std::vector<int>& cl = clauses_[c];
    int rarest = cl[0];
    for (int lit : cl) {
      if (occ_[index_of(lit)].size() + occ_[index_of(-lit)].size() <
          occ_[index_of(rarest)].size() + occ_[index_of(-rarest)].size()) {
        rarest = lit;
      }
    }
    for (int lit : cl) mark_[index_of(lit)] = 1;
    for (int side : {rarest, -rarest}) {
      const std::vector<std::uint32_t>& list = occ_[index_of(side)];
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::uint32_t d = list[k];
        if (d == c || dead_[d] || clauses_[d].size() < cl.size() || !contains(d, side)) continue;
        work += clauses_[d].size();
        std::size_t same = 0;
        int flipped = 0;
        std::size_t flips = 0;
        for (int lit : clauses_[d]) {
          if (mark_[index_of(lit)]) {
            ++same;
          } else if (mark_[index_of(-lit)]) {
            ++flips;
            flipped = lit;
          }
        }
        if (same == cl.size()) {
          kill(d);
          ++stats_.subsumed;
        } else if (same + 1 == cl.size() && flips == 1) {
          std::vector<int>& dl = clauses_[d];
          dl.erase(std::find(dl.begin(), dl.end(), flipped));
          touch(dl);
          touched_[static_cast<std::size_t>(var_of(flipped))] = 1;
          ++stats_.strengthened;
          if (dl.size() == 1) {
            units_.push_back(dl[0]);
            kill(d);
          }
        }
      }
    }
    for (int lit : cl) mark_[index_of(lit)] = 0;
    if (!units_.empty()) {
      propagate();
    }
  }
}

}  // namespace cachet
