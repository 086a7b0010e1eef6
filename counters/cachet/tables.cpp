#include "counters/cachet/tables.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

namespace cachet {

namespace {

// No table gets this many variables: a step's index must fit 64 bits.
constexpr std::size_t kMostVariables = 40;

// The run of an elimination independent of the values: which tables meet
// at each step and over which variables the result lies. Tables are
// numbered: the clauses first, then each step's result.
//
// Every table's variables are kept in elimination order, so the variable a
// step sums out is the first of each table it takes, and a table's place
// among the step's variables keeps its own order: its index follows from
// the step's by extracting bits.
struct Schedule {
  std::vector<std::vector<std::uint32_t>> scopes;  // table -> its variables, by rank
  std::vector<std::uint64_t> zero;                 // clause -> its one falsifying index
  std::size_t clauses = 0;
  struct Step {
    std::vector<std::uint32_t> inputs;  // the tables summed over the step's variable
    std::uint32_t output;               // the table made
  };
  std::vector<Step> steps;
};

Schedule schedule(const Cnf& cnf, const std::vector<std::uint32_t>& order) {
  const std::size_t n = static_cast<std::size_t>(cnf.vars);
  std::vector<std::uint32_t> rank(n + 1, 0);
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
  Schedule s;
  std::vector<std::vector<std::uint32_t>> bucket(n);  // rank -> tables whose first variable it is
  std::vector<std::pair<std::uint32_t, bool>> lits;
  std::size_t i = 0;
  while (i < cnf.lits.size()) {
    lits.clear();
    for (; cnf.lits[i] != 0; ++i) {
      const int lit = cnf.lits[i];
      lits.emplace_back(static_cast<std::uint32_t>(lit > 0 ? lit : -lit), lit < 0);
    }
    ++i;
    if (lits.empty()) continue;  // no model: the count says so before any pass
    std::sort(lits.begin(), lits.end(),
              [&](const auto& a, const auto& b) { return rank[a.first] < rank[b.first]; });
    std::vector<std::uint32_t> scope;
    std::uint64_t zero = 0;
    for (std::size_t j = 0; j < lits.size(); ++j) {
      scope.push_back(lits[j].first);
      // The literal is false where its variable takes its sign's value;
      // a clause too long for the index is never counted by tables.
      if (lits[j].second && j < kMostVariables) zero |= std::uint64_t{1} << j;
    }
    bucket[rank[scope[0]]].push_back(static_cast<std::uint32_t>(s.scopes.size()));
    s.scopes.push_back(std::move(scope));
    s.zero.push_back(zero);
  }
  s.clauses = s.scopes.size();
  std::vector<std::uint32_t> mark(n + 1, 0);
  std::uint32_t stamp = 0;
  s.steps.reserve(n);
  for (std::size_t r = 0; r < order.size(); ++r) {
    const std::uint32_t v = order[r];
    Schedule::Step step;
    step.inputs = std::move(bucket[r]);
    ++stamp;
    mark[v] = stamp;
    std::vector<std::uint32_t> scope;
    for (std::uint32_t t : step.inputs) {
      for (std::uint32_t u : s.scopes[t]) {
        if (mark[u] != stamp) {
          mark[u] = stamp;
          scope.push_back(u);
        }
      }
    }
    std::sort(scope.begin(), scope.end(),
              [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
    step.output = static_cast<std::uint32_t>(s.scopes.size());
    if (!scope.empty()) bucket[rank[scope[0]]].push_back(step.output);
    s.scopes.push_back(std::move(scope));
    s.steps.push_back(std::move(step));
  }
  return s;
}

// Bit j of the mask is set where the step's variable j (0: the one summed
// out) belongs to the table.
std::uint64_t mask_in(const std::vector<std::uint32_t>& step_scope, std::uint32_t v,
                      const std::vector<std::uint32_t>& table_scope) {
  std::uint64_t mask = 0;
  std::size_t j = 0;
  for (std::uint32_t u : table_scope) {
    if (u == v) {
      mask |= 1;
      continue;
    }
    while (step_scope[j] != u) ++j;
    mask |= std::uint64_t{2} << j;
  }
  return mask;
}

// The bits of x at the places set in mask, packed from bit 0 up.
std::uint64_t extract(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t out = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1) {
    const std::uint64_t low = mask & (~mask + 1);
    if (x & low) out |= bit;
    mask ^= low;
  }
  return out;
}

// The low bits of x laid down at the places set in mask, from bit 0 up.
std::uint64_t deposit(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t out = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1) {
    const std::uint64_t low = mask & (~mask + 1);
    if (x & bit) out |= low;
    mask ^= low;
  }
  return out;
}

// The two kinds of values a pass computes with: tables hold `Value`s, a
// step's products are formed in `Wide`.
struct UpperBound {  // floats rounded upward, times a power of 2 per table
  using Value = float;
  using Wide = double;
  static constexpr bool kScaled = true;
  static Value one() { return 1.0f; }
  static Wide mul(Wide a, Value b) { return a * static_cast<Wide>(b); }
  static Value add(Wide a, Wide b) { return static_cast<Value>(a + b); }
};

__extension__ using Uint128 = unsigned __int128;

// Modulo an odd prime p below a quarter of the word, in Montgomery's form:
// x stands for x / 2^bits mod p, so that a product needs no division.
template <class Word, class Double>
struct Montgomery {
  using Value = Word;
  using Wide = Word;
  static constexpr bool kScaled = false;
  static constexpr int kBits = 8 * sizeof(Word);
  static inline thread_local Word p = 0;
  static inline thread_local Word minus_inverse = 0;  // -1/p mod 2^bits
  static inline thread_local Word r = 0;              // 2^bits mod p: the form of 1
  static void use(Word prime) {
    p = prime;
    Word inv = prime;  // right to 3 bits; Newton's iteration doubles them
    for (int i = 0; i < 6; ++i) inv *= Word{2} - prime * inv;
    minus_inverse = ~inv + 1u;
    r = static_cast<Word>((Double{1} << kBits) % prime);
  }
  static Value one() { return r; }
  static Wide mul(Wide a, Value b) {
    const Double t = static_cast<Double>(a) * b;
    const Word m = static_cast<Word>(t) * minus_inverse;
    const auto u = static_cast<Word>((t + static_cast<Double>(m) * p) >> kBits);
    return u >= p ? u - p : u;
  }
  static Value add(Wide a, Wide b) {
    const Word s = a + b;
    return s >= p ? s - p : s;
  }
  // Out of the form, by a product with a plain 1.
  static Word plain(Word x) { return mul(x, 1); }
};
using ModPrime = Montgomery<std::uint32_t, std::uint64_t>;  // primes below 2^31

constexpr std::uint32_t kLowBits = 8;
constexpr std::size_t kDeadWords = (std::size_t{1} << kLowBits) / 64;

template <class Ring>
struct Pass {
  using Value = typename Ring::Value;
  const Schedule& s;
  std::vector<std::unique_ptr<Value[]>> tables;  // each written whole before it is read
  std::vector<std::int64_t> scale;               // table -> its values' power of 2 (UpperBound)
  // Per step, reused: the tables' extracted low indexes and the products.
  std::vector<std::uint32_t> low_index, derived;
  std::vector<std::uint64_t> masks, clause_mask, clause_zero, low_dead;
  typename Ring::Wide product[std::size_t{1} << kLowBits];

  explicit Pass(const Schedule& sched)
      : s(sched), tables(sched.scopes.size()), scale(sched.scopes.size(), 0) {}

  // The value at the end: the product of the tables over no variable.
  typename Ring::Wide run(std::int64_t& exponent) {
    typename Ring::Wide result = Ring::one();
    exponent = 0;
    for (const Schedule::Step& step : s.steps) {
      const std::vector<std::uint32_t>& scope = s.scopes[step.output];
      // The variable summed out is the first of each input; an empty step
      // (a variable in no clause) sums 1 over its two values.
      const std::uint32_t v = step.inputs.empty() ? 0 : s.scopes[step.inputs[0]][0];
      step_tables(step, scope, v);
      if (scope.empty()) {
        result = static_cast<typename Ring::Wide>(Ring::mul(result, tables[step.output][0]));
        if constexpr (Ring::kScaled) {
          exponent += scale[step.output];
          renormalise(result, exponent);
        }
        tables[step.output].reset();
      }
    }
    return result;
  }

  static void renormalise(double& value, std::int64_t& exponent) {
    if (value == 0 || !std::isfinite(value)) return;
    const int k = std::ilogb(value);
    value = std::ldexp(value, -k);
    exponent += k;
  }

  void step_tables(const Schedule::Step& step, const std::vector<std::uint32_t>& scope,
                   std::uint32_t v) {
    const std::uint32_t width = static_cast<std::uint32_t>(scope.size()) + 1;
    const std::uint32_t low = std::min(width, kLowBits);
    const std::size_t low_count = std::size_t{1} << low;
    const std::uint64_t low_mask = low_count - 1;
    // A clause is no table: it only zeroes the entries that falsify it,
    // which a block of entries tells from its high bits at once.
    masks.clear();
    derived.clear();
    clause_mask.clear();
    clause_zero.clear();
    std::int64_t exponent = 0;
    for (std::uint32_t t : step.inputs) {
      const std::uint64_t mask = mask_in(scope, v, s.scopes[t]);
      if (t < s.clauses) {
        clause_mask.push_back(mask);
        clause_zero.push_back(deposit(s.zero[t], mask));
      } else {
        masks.push_back(mask);
        derived.push_back(t);
        exponent += scale[t];
      }
    }
    const std::size_t k = derived.size();
    const std::size_t clauses = clause_mask.size();
    // Within a block the entries are taken evens first, then odds, so that
    // the sum over the variable's two values adds two runs.
    const std::size_t half = low_count / 2;
    auto entry = [half](std::size_t q) { return q < half ? 2 * q : 2 * (q - half) + 1; };
    low_index.resize(k * low_count);
    for (std::size_t f = 0; f < k; ++f) {
      for (std::size_t q = 0; q < low_count; ++q)
        low_index[f * low_count + q] = static_cast<std::uint32_t>(extract(entry(q), masks[f]));
    }
    low_dead.assign(clauses * kDeadWords, 0);
    for (std::size_t c = 0; c < clauses; ++c) {
      for (std::size_t q = 0; q < low_count; ++q) {
        if (((entry(q) ^ clause_zero[c]) & clause_mask[c] & low_mask) == 0)
          low_dead[c * kDeadWords + (q >> 6)] |= std::uint64_t{1} << (q & 63);
      }
    }
    const std::size_t out_size = std::size_t{1} << (width - 1);
    std::unique_ptr<Value[]> out(new Value[out_size]);
    const std::size_t high_count = std::size_t{1} << (width - low);
    for (std::size_t h = 0; h < high_count; ++h) {
      const std::uint64_t high = static_cast<std::uint64_t>(h) << low;
      std::uint64_t dead[kDeadWords] = {};
      for (std::size_t c = 0; c < clauses; ++c) {
        if (((high ^ clause_zero[c]) & clause_mask[c] & ~low_mask) == 0) {
          for (std::size_t w = 0; w < kDeadWords; ++w) dead[w] |= low_dead[c * kDeadWords + w];
        }
      }
      for (std::size_t l = 0; l < low_count; ++l)
        product[l] = (dead[l >> 6] >> (l & 63)) & 1 ? typename Ring::Wide{0}
                                                    : static_cast<typename Ring::Wide>(Ring::one());
      for (std::size_t f = 0; f < k; ++f) {
        const Value* table = tables[derived[f]].get() + extract(high, masks[f]);
        const std::uint32_t* index = &low_index[f * low_count];
        for (std::size_t l = 0; l < low_count; ++l)
          product[l] = Ring::mul(product[l], table[index[l]]);
      }
      // Bit 0 is the variable summed out.
      Value* into = out.get() + (h << (low - 1));
      for (std::size_t j = 0; j < half; ++j) into[j] = Ring::add(product[j], product[half + j]);
    }
    for (std::uint32_t t : derived) tables[t].reset();
    if constexpr (Ring::kScaled) {
      float top = 0;
      for (std::size_t i = 0; i < out_size; ++i) top = std::max(top, out[i]);
      if (top > 0 && std::isfinite(top)) {
        int shift = std::ilogb(top);
        // Exact, but where it makes a value subnormal: rounded up there.
        const float by = std::ldexp(1.0f, -std::clamp(shift, -126, 126));
        for (std::size_t i = 0; i < out_size; ++i) out[i] *= by;
        shift = std::clamp(shift, -126, 126);
        exponent += shift;
      }
    }
    scale[step.output] = exponent;
    tables[step.output] = std::move(out);
  }
};

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
  return static_cast<std::uint64_t>(static_cast<Uint128>(a) * b % n);
}

// Miller-Rabin with the first twelve primes as bases: no composite below
// 2^64 passes them all.
bool is_prime(std::uint64_t n) {
  if (n < 2) return false;
  static constexpr std::uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (std::uint64_t b : kBases) {
    if (n % b == 0) return n == b;
  }
  std::uint64_t d = n - 1;
  int twos = 0;
  for (; d % 2 == 0; d /= 2) ++twos;
  for (std::uint64_t b : kBases) {
    std::uint64_t x = 1, base = b, e = d;
    for (; e != 0; e >>= 1, base = mul_mod(base, base, n)) {
      if (e & 1) x = mul_mod(x, base, n);
    }
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < twos && composite; ++i) {
      x = mul_mod(x, x, n);
      composite = x != n - 1;
    }
    if (composite) return false;
  }
  return true;
}

// The passes modulo primes of one word size, from the largest below
// `first` down, until their product passes 2^bits; the count by the Chinese
// remainder theorem.
template <class Ring>
int residue_passes(const Schedule& s, std::uint64_t first, std::int64_t bits, mpz_t count,
                   const std::function<int(int)>& threads_for) {
  // The primes, largest first, until their product passes 2^bits.
  std::vector<std::uint64_t> primes;
  mpz_t modulus, residue, step;
  mpz_init_set_ui(modulus, 1);
  mpz_init(residue);
  mpz_init(step);
  for (std::uint64_t p = first; static_cast<std::int64_t>(mpz_sizeinbase(modulus, 2)) <= bits;
       --p) {
    while (!is_prime(p)) --p;
    primes.push_back(p);
    mpz_mul_ui(modulus, modulus, p);
  }
  // The passes are independent: where a second thread is granted, it takes
  // every other prime.
  std::vector<std::uint64_t> residues(primes.size());
  auto passes = [&](std::size_t from, std::size_t stride) {
    for (std::size_t i = from; i < primes.size(); i += stride) {
      Ring::use(static_cast<typename Ring::Value>(primes[i]));
      Pass<Ring> pass(s);
      std::int64_t ignored = 0;
      residues[i] = Ring::plain(pass.run(ignored));
    }
  };
  const int threads =
      primes.size() >= 2 && threads_for ? threads_for(static_cast<int>(primes.size())) : 1;
  bool shared = false;
  if (threads >= 2) {
    try {
      std::thread other(passes, 1, 2);
      shared = true;
      passes(0, 2);
      other.join();
    } catch (const std::system_error&) {
      shared = false;  // no second thread: this one does them all
    }
  }
  if (!shared) passes(0, 1);
  // count += modulus * ((r - count) / modulus mod p), prime by prime
  mpz_set_ui(modulus, 1);
  mpz_set_ui(count, 0);
  for (std::size_t i = 0; i < primes.size(); ++i) {
    const std::uint64_t p = primes[i];
    mpz_set_ui(residue, residues[i]);
    mpz_sub(residue, residue, count);
    mpz_set_ui(step, p);
    mpz_invert(step, modulus, step);
    mpz_mul(residue, residue, step);
    mpz_mod_ui(residue, residue, p);
    mpz_addmul(count, modulus, residue);
    mpz_mul_ui(modulus, modulus, p);
  }
  mpz_clear(modulus);
  mpz_clear(residue);
  mpz_clear(step);
  return static_cast<int>(primes.size());
}

}  // namespace

TablePlan plan_tables(const Cnf& cnf, std::vector<std::uint32_t> order) {
  TablePlan plan;
  const Schedule s = schedule(cnf, order);
  plan.order = std::move(order);
  std::size_t alive = 0;
  for (const Schedule::Step& step : s.steps) {
    const std::size_t w = s.scopes[step.output].size();
    plan.width = std::max(plan.width, static_cast<std::uint32_t>(w));
    if (w >= kMostVariables) {
      plan.work = std::numeric_limits<double>::infinity();
      plan.peak_bytes = std::numeric_limits<std::size_t>::max();
      return plan;
    }
    // The step's table is made while its inputs still stand.
    alive += std::size_t{4} << w;
    plan.peak_bytes = std::max(plan.peak_bytes, alive);
    std::size_t tables = 0;
    for (std::uint32_t t : step.inputs) {
      if (t >= s.clauses) {
        ++tables;
        alive -= std::size_t{4} << s.scopes[t].size();
      }
    }
    plan.work += std::ldexp(1.0, static_cast<int>(w) + 1) *
                 static_cast<double>(std::max<std::size_t>(tables, 1));
  }
  return plan;
}

void count_by_tables(const Cnf& cnf, const TablePlan& plan, mpz_t count, int* passes,
                     const std::function<int(int)>& threads_for) {
  if (cnf.has_empty_clause) {
    mpz_set_ui(count, 0);
    return;
  }
  const Schedule s = schedule(cnf, plan.order);
  int made = 0;
  // The bound: rounded upward at every step, each value is at least the
  // exact one, so the end is at least the count.
  std::int64_t exponent = 0;
  double bound;
  {
    const int saved = std::fegetround();
    std::fesetround(FE_UPWARD);
    Pass<UpperBound> pass(s);
    bound = pass.run(exponent);
    std::fesetround(saved);
    ++made;
  }
  if (bound == 0) {
    mpz_set_ui(count, 0);
    if (passes) *passes = made;
    return;
  }
  // count <= bound * 2^exponent < 2^bits
  const std::int64_t bits = std::isfinite(bound) ? exponent + std::ilogb(bound) + 1
                                                 : static_cast<std::int64_t>(cnf.vars) + 1;
  // Primes below 2^62 in 8-byte tables halve the passes but take twice as
  // long each, as the products lose their vector lanes.
  made += residue_passes<ModPrime>(s, (std::uint64_t{1} << 31) - 1, bits, count, threads_for);
  if (passes) *passes = made;
}

}  // namespace cachet
