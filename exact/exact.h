// The bridge to the external exact model counters: the command lines, the
// result-file readers and the doublecheck rules.
#pragma once

#include <cstddef>

#include "exact/wide.h"

// The longest token that the result-file readers take whole: enough for a
// count of 2^ATOM_LIMIT models written out in full decimal digits. A longer
// token matches no marker, and as a count it is a failure.
constexpr std::size_t MAX_TOKEN = 65536;

// The commands, run through the shell from the working directory.
inline constexpr char CMD_CACHET[] = "./cachet %s -t %i >%s";        // whole formula
inline constexpr char CMD_CACHET_COPY[] = "./cachet %s -t %i > %s";  // countexact
inline constexpr char CMD_PAIRTALLY[] = "./pairtally %s %i %s %s";

// The tokens of the counters' reports.
inline constexpr char TOKEN_CACHET_MARKER[] = "solutions";
inline constexpr char TOKEN_RELSAT_MARKER[] = "solutions:";
inline constexpr char TOKEN_TIME_OUT[] = "out";

// The log lines. A whole-formula count prints the counter's name, MSG_FINDS,
// the count and MSG_FINDS_END, or MSG_FAILS with the name and the time
// limit; countexact prints MSG_EXACT_BY with "pos" or "neg" and the name,
// then the count and a line break, or MSG_TIME_OUT.
inline constexpr char MSG_FINDS[] = " finds current formula has ";
inline constexpr char MSG_FINDS_END[] = " solutions.\n";
inline constexpr char MSG_FAILS[] = "%s fails in %i seconds. continue approx count.\n";
inline constexpr char MSG_EXACT_BY[] = "%s_exact by %s: ";
inline constexpr char MSG_TIME_OUT[] = "time out\n";

// Result-file readers: the count after the marker token, or -1.
WideDouble retrievesolution(const char* path);   // cachet alone: "solutions", "out"
WideDouble retrievesolution2(const char* path);  // cachet by pairtally: "solutions"
WideDouble retrievesolution3(const char* path);  // relsat by pairtally: "solutions:"

// Counts the working formula file as it stands; prints its own lines.
WideDouble exact_count_formula();

// Counts the working formula with the unit clause `literal` added; prints
// its own lines. The working formula file and numclause2 stay as they are.
WideDouble countexact(int literal, int seconds);

// Runs one counter command (`program` is the ./cachet or ./pairtally that
// it starts) through the shell in a process group of its own: ended
// `seconds` + 5 s after its start (pairtally, which keeps that grace
// itself, 2 s later), sent our interrupts and terminations, and
// never left running. Returns its exit status, or -1 when it was killed,
// stopped at the limit, or `program` cannot be run (said once on standard
// error).
int run_counter(const char* program, const char* command, int seconds);
