// The settings, the option parser and the settings echo.
#pragma once

#include <cstdint>
#include <optional>

extern std::uint32_t seed;    // seed of the sampler's random stream
extern std::int64_t cutoff;   // moves per try
extern int numrun;            // tries per sampling run
extern int numsol;            // successful tries that end a run; -1: numrun
extern int sa_ratio;          // percentage of moves offered to annealing
extern int temperature;       // annealing temperature in hundredths
extern int numerator;         // noise chance numerator; -1: 50
extern int denominator;       // noise chance denominator
extern int dont_care_fract;   // half-width in percent of the balanced band
extern int exact_count_nvar;  // first exact-count iteration; 0 never; -N
extern int exact_time_limit;  // seconds per exact count
extern int unitpropagation;   // assert with unit propagation
extern int verify_flag;       // check multipliers by exact counts
extern int doublecheck;       // count with both external counters
extern int latesa;            // annealing only once nothing is unsatisfied
extern int inclnonsoln;       // tally every try, not only successful ones
extern int pickuneven;        // branch on the most unevenly sampled variable
extern int pickeven;          // branch on the most evenly sampled variable
extern int pickrand;          // branch on a random variable
extern int picknatural;       // branch on the lowest-numbered variable
extern int imbalance;         // agreement margin in percent for pickrand

// Restores every setting except `seed` to its default.
void reset_settings();

// Parses the command line (argv[0] skipped); ends the process on a bad one.
void parse_param(int argc, char* argv[]);

// Echoes the settings in force to standard output.
void print_param();

// Option-value conversions as scanf's "%u", "%i" and "%lli" read a value:
// empty when the start of the text does not convert. Values beyond the
// range of the target type saturate at its nearest end, except that "%u"
// takes a negative value modulo 2^32 as scanf does.
std::optional<std::uint32_t> convert_u(const char* text);
std::optional<int> convert_i(const char* text);
std::optional<std::int64_t> convert_lli(const char* text);
