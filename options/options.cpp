// Option parsing and the settings echo.
#include "options/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/io.h"

// Holds the solver's settings as plain globals that the sampler reads directly, and moves text
// into and out of them. Defaults are in place before main runs, parse_param then overwrites them
// from left to right, and print_param writes the result in option syntax. The convert functions
// sit between argv and the globals: they return an empty optional when text doesn't convert, and
// the parser turns that into a message and process exit.
std::uint32_t seed = 0;
std::int64_t cutoff;
int numrun;
int numsol;
int sa_ratio;
int temperature;
int numerator;
int denominator;
int dont_care_fract;
int exact_count_nvar;
int exact_time_limit;
int unitpropagation;
int verify_flag;
int doublecheck;
int latesa;
int inclnonsoln;
int pickuneven;
int pickeven;
int pickrand;
int picknatural;
int imbalance;

// Also brings back the -1 markers in numsol and numerator, which sample() replaces with real
// values in these same globals once a run starts.
void reset_settings() {
  cutoff = 10000;
  numrun = 1000;
  numsol = -1;
  sa_ratio = 50;
  temperature = 10;
  numerator = -1;
  denominator = 100;
  dont_care_fract = 0;
  exact_count_nvar = 50;
  exact_time_limit = 100;
  unitpropagation = 1;
  verify_flag = 0;
  doublecheck = 0;
  latesa = 1;
  inclnonsoln = 0;
  pickuneven = 1;
  pickeven = 0;
  pickrand = 0;
  picknatural = 0;
  imbalance = 0;
}

namespace {
// Settings start at their defaults without any call.
const bool defaults_set = (reset_settings(), true);
}  // namespace

// Reads base 10 only, clamping the magnitude before applying the sign. So "4294967296" gives
// 4294967295, and "-1" gives 0 - 1, which wraps to 4294967295 as well.
std::optional<std::uint32_t> convert_u(const char* text) {
  StringSource src{text};
  Scanned s = scan_number(src, 10);
  if (!s.ok) return std::nullopt;
  std::uint32_t m = s.magnitude > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s.magnitude);
  return s.negative ? 0U - m : m;
}

// Base 0 lets the prefix choose the base, as scanf's %lli does: "0x10" is 16 and "010" is 8,
// whereas convert_u takes "010" as 10.
std::optional<std::int64_t> convert_lli(const char* text) {
  StringSource src{text};
  Scanned s = scan_number(src, 0);
  if (!s.ok) return std::nullopt;
  return scanned_to_i64(s);
}

// Goes through the 64-bit conversion so that an oversized value can be compared before narrowing:
// "3000000000" becomes 2147483647 instead of wrapping negative.
std::optional<int> convert_i(const char* text) {
  std::optional<std::int64_t> v = convert_lli(text);
  if (!v) return std::nullopt;
  if (*v > INT32_MAX) return INT32_MAX;
  if (*v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(*v);
}

namespace {

// Each entry is used as a printf format, so a literal percent sign has to be written as %c, and an
// entry can hold at most two of them.
constexpr const char* kUsage[] = {
    "  -seed N\n",
    "  -cutoff N\n",
    "  -tries N number of tries taken at each step\n",
    "  -samples N number of samples (successful tries) taken at each step\n",
    "  -sa SA_RATIO TEMPERATURE quelstep with SA_RATIO percent SA\n"
    "               moves added at temp TEMPERAURE/100. (default: -sa 50 10)\n",
    "  -noise N or -noise N M (default M = 100)\n",
    "  -dont_care_fract N   consider variables that are positive in \n"
    "               (50-N)%c to (50+N)%c samples to be dont_cares,\n"
    "               and set the multiplier to be 2. (default N = 0)\n",
    "  -exact_count N   start exact count from the Nth iteration (default N = 50)\n",
    "                       to disable exact count, use -exact_count 0\n",
    "                       to start exact count when N variables remain, use -exact_count -N\n",
    "  -exact_time_limit N  try exact count for N seconds in each iteration (defualt N = 100)\n",
    "  -verify  use cachet to veify the accuracy of multipliers\n",
    "  -doublecheck  use both cachet and relsat to count the sulutions exactly\n",
    "  -inclnonsoln  include non-solution states in sampling counts\n",
    "  -early_sa  use mixed simulated annealing moves from the start of search\n",
    "  -nounitprop do not use unitpropagation\n",
    "  -pickuneven  branch on the most unevenly sampled variable (default)\n",
    "  -pickeven  branch on the most evenly sampled variable\n",
    "  -pickrand  branch on a random variable\n",
    "  -picknatural  branch on the lowest numbered variable\n",
    "  -imbalance N  choose pickrandom, and assert a literal only if (50+N)%c \n"
    "               of the sample agree with the assertion (default: N = 0)\n",
    "        if more than one of the above 6 options selected, only the last one is effective\n",
};

// Passes 37, the ASCII code of the percent sign, twice for every line; fprintf ignores arguments
// that a format doesn't use. Flushing stdout first keeps earlier output ahead of the message.
[[noreturn]] void usage_exit() {
  std::fflush(stdout);
  for (const char* line : kUsage) std::fprintf(stderr, line, 37, 37);
  std::exit(-1);
}

[[noreturn]] void bad_argument(const char* arg) {
  std::fflush(stdout);
  std::fprintf(stderr, "Bad argument %s\n", arg);
  std::exit(-1);
}

// `flag` must refer to one of the four globals cleared here, so it is set after the clearing. Unit
// propagation is switched back on too, which makes order matter: "-nounitprop -pickrand" leaves it
// on, "-pickrand -nounitprop" leaves it off.
void pick(int& flag) {
  pickuneven = pickeven = pickrand = picknatural = 0;
  flag = 1;
  unitpropagation = 1;
}

}  // namespace

void parse_param(int argc, char* argv[]) {
  // The value of an option at argv[i]: the next argument, which must exist.
  auto value = [&](int& i) -> const char* {
    // Here i is the last index, so the argument named in the message is the option that lacks its
    // value.
    if (i + 1 >= argc) bad_argument(argv[argc - 1]);
    // Advances the caller's loop index through the reference, so the main loop doesn't read the
    // value as an option.
    return argv[++i];
  };
  auto int_value = [&](int& i) {
    const char* text = value(i);
    std::optional<int> v = convert_i(text);
    if (!v) bad_argument(text);
    return *v;
  };
  // A repeated option simply overwrites the earlier one, and an unknown word ends the process
  // through usage_exit.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
    if (is("-seed")) {
      const char* text = value(i);
      std::optional<std::uint32_t> v = convert_u(text);
      if (!v) bad_argument(text);
      seed = *v;
    } else if (is("-cutoff")) {
      const char* text = value(i);
      std::optional<std::int64_t> v = convert_lli(text);
      if (!v) bad_argument(text);
      cutoff = *v;
    } else if (is("-dont_care_fract")) {
      dont_care_fract = int_value(i);
    } else if (is("-exact_count")) {
      exact_count_nvar = int_value(i);
    } else if (is("-exact_time_limit")) {
      exact_time_limit = int_value(i);
    } else if (is("-nounitprop")) {
      unitpropagation = 0;
    } else if (is("-verify")) {
      verify_flag = 1;
    } else if (is("-doublecheck")) {
      doublecheck = 1;
    } else if (is("-early_sa")) {
      // With latesa at 0, picksa can propose annealing moves while clauses are still unsatisfied;
      // at 1 it makes greedy moves until none are.
      latesa = 0;
    } else if (is("-inclnonsoln")) {
      inclnonsoln = 1;
    } else if (is("-pickeven")) {
      pick(pickeven);
    } else if (is("-pickuneven")) {
      pick(pickuneven);
    } else if (is("-pickrand")) {
      pick(pickrand);
    } else if (is("-picknatural")) {
      pick(picknatural);
    } else if (is("-imbalance")) {
      // The margin stays stored even if a later pick option clears pickrand.
      imbalance = int_value(i);
      pick(pickrand);
    } else if (is("-sa")) {
      // Both values must be there; the message then names the last argument.
      if (i + 2 >= argc) bad_argument(argv[argc - 1]);
      // Each call moves i on by one, so the ratio must be read before the temperature.
      sa_ratio = int_value(i);
      temperature = int_value(i);
    } else if (is("-noise")) {
      numerator = int_value(i);
      // The second number is optional. In "-noise 30 -cutoff 5" the text "-cutoff" doesn't
      // convert, so i stays put, the next pass handles it as an option, and denominator keeps its
      // present value.
      if (i + 1 < argc) {
        if (std::optional<int> d = convert_i(argv[i + 1])) {
          // A divisor below 1 would make the noise test divide by zero.
          if (*d < 1) bad_argument(argv[i + 1]);
          denominator = *d;
          ++i;
        }
      }
    } else if (is("-tries") || is("-restart")) {
      numrun = int_value(i);
    } else if (is("-samples")) {
      numsol = int_value(i);
    } else {
      usage_exit();
    }
  }
}

void print_param() {
  std::printf("-seed %u\n", seed);
  std::printf("%s\n", unitpropagation ? "with unit propogation" : "-nounitprop");
  std::printf("-cutoff %lld\n", static_cast<long long>(cutoff));
  std::printf("-tries %i\n", numrun);
  // Shows the value that -1 stands for without storing it; sample() does the storing.
  std::printf("-samples %i\n", numsol == -1 ? numrun : numsol);
  std::printf("-sa %i %i\n", sa_ratio, temperature);
  if (numerator == -1)
    std::printf("-noise %i %i\n", 50, 100);
  else
    std::printf("-noise %i %i\n", numerator, denominator);
  std::printf("-dont_care_fract %i\n", dont_care_fract);
  std::printf("-exact_count %i\n", exact_count_nvar);
  std::printf("-exact_time_limit %i\n", exact_time_limit);
  std::printf("%s\n", verify_flag ? "-verify" : "no verify ");
  std::printf("%s\n", inclnonsoln ? "-inclnonsoln" : "no inclnonsoln ");
  std::printf("%s\n", doublecheck ? "-doublecheck" : "no doublecheck ");
  std::printf("%s\n", latesa ? "no early sa" : "-early_sa");
  if (pickuneven) std::printf("-pickuneven\n");
  if (pickeven) std::printf("-pickeven\n");
  if (picknatural) std::printf("-picknatural\n");
  // The margin is echoed only alongside random branching, the choice it qualifies.
  if (pickrand) {
    std::printf("-pickrand\n");
    std::printf("-imbalance %i\n", imbalance);
  }
  // No newline follows, so the next text sent to stdout continues on this line.
  std::printf("__________________________________________________");
}
