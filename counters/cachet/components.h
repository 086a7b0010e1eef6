// Component splitting: the open variables of a component fall apart into
// the connected components of the open clauses, whose counts multiply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cachet {

// The formula's clauses as the analyser is built from them: the original
// clauses are lits[cstart[c], cstart[c + 1]) for c below the analyser's
// clause count, literal codes 2v + negative. Learned clauses come after them
// in the same store and are never walked: they are implied, so they cannot
// join components that the formula leaves apart.
struct ClauseStore {
  const std::uint32_t* lits;
  const std::uint32_t* cstart;
};

class ComponentAnalyser {
 public:
  // A component found by the last analysis: its variables are
  // arena[vbegin, vend), sorted, and the ids of its open clauses that hold a
  // false literal are shortened()[sbegin, send), sorted.
  // `one_hot` is its open exactly-one clause (one_hot_clause) with the
  // fewest open literals, the lowest id of those, where every variable
  // of the component is in such a constraint; else kNoClause.
  struct Found {
    std::uint32_t vbegin, vend, sbegin, send;
    std::uint32_t one_hot;
  };
  static constexpr std::uint32_t kNoClause = 0xffffffffu;

  // Indexes the formula's first `clauses` clauses of `store` over variables
  // [1, vars]; `bins[code]` lists the other codes of the binary clauses
  // with `code`.
  void init(std::size_t vars, std::size_t clauses, ClauseStore store,
            const std::vector<std::vector<std::uint32_t>>& bins);

  // Splits the open variables among arena[vbegin, vend) (`value` indexed by
  // literal code: 1 true, -1 false, 0 open). Appends the components' sorted
  // variable lists to `arena` and returns the number of open variables that
  // are in no open clause.
  std::uint64_t analyze(const std::int8_t* value, std::vector<std::uint32_t>& arena,
                        std::uint32_t vbegin, std::uint32_t vend);

  const std::vector<Found>& found() const { return found_; }
  const std::uint32_t* shortened() const { return shortened_.data(); }
  // Of the last analysis: the open clauses that variable v is in, and how
  // many of those hold v positively. Defined only for v in a component found.
  std::uint32_t occurs(std::uint32_t v) const { return occurs_[v]; }
  std::uint32_t positive(std::uint32_t v) const { return positive_[v]; }

  // Whether clause c of three or more literals is an exactly-one
  // constraint: its literals exclude one another two by two.
  bool one_hot_clause(std::uint32_t c) const { return one_hot_[c] != 0; }

#ifndef NDEBUG
  // The debug build's check of the walk's marks against the formula's
  // `vars` variables and `clauses` clauses (Counter::check_invariants).
  void check_marks(std::size_t vars, std::size_t clauses) const;
#endif

 private:
  void sort_ids(std::uint32_t* begin, std::uint32_t* end);
  void clear_clause_marks();

  std::vector<std::uint32_t> pair_start_;  // code c: pair_[pair_start_[c], pair_start_[c + 1])
  std::vector<std::uint32_t> pair_;        // other codes of the formula's binary clauses with c
  std::vector<std::uint8_t> one_hot_;      // clause -> an exactly-one constraint
  std::vector<std::uint8_t> in_one_hot_;   // var -> in an exactly-one constraint

  // The long clauses as the walk reads them, each one block of the pool:
  // its mark, its id, its literal codes and a 0. The mark is the clause
  // stamp of the last analysis that met the clause, plus 1 if it was
  // satisfied; beside the literals, it costs no load of its own. The pool
  // is the walk's own copy: propagation reorders the store's literals.
  std::vector<std::uint32_t> pool_;
  // An occurrence of v in a long clause, with a literal of the clause that
  // was true when a walk last found it satisfied: while that literal stays
  // true, the clause is passed over without a look at it.
  struct Occurrence {
    std::uint32_t block;    // 2 * pool offset + negative
    std::uint32_t blocker;  // literal code
  };
  std::vector<std::uint32_t> walk_start_;  // var v: walk_[walk_start_[v], walk_start_[v + 1])
  std::vector<Occurrence> walk_;           // per literal of v

  // var -> the stamp of the component that last reached it. Each analysis
  // takes the stamps [first_stamp_, var_stamp_), one per component found,
  // so a stamp both tells that a variable was reached and names its
  // component.
  std::vector<std::uint32_t> var_seen_;
  std::uint32_t first_stamp_ = 1;
  std::uint32_t var_stamp_ = 1;
  std::uint32_t clause_stamp_ = 2;        // even; the mark of an open clause met this analysis
  std::vector<std::uint32_t> occurs_;     // var -> open clauses it is in, this analysis
  std::vector<std::uint32_t> positive_;   // var -> of those, positive occurrences
  std::vector<std::uint32_t> shortened_;  // open clauses with a false literal, by component
  std::vector<std::uint32_t> queue_;  // the walk's variables of one component, in the order reached
  std::vector<std::uint64_t> id_bits_;  // clause id -> bit, all clear between sorts
  std::vector<Found> found_;
};

}  // namespace cachet
