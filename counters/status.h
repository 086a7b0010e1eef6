// The exit statuses that the counter programs share (cachet, relsat and
// pairtally). Nothing that morvane runs them for reads a status: a count is
// told by its report alone. The statuses are for a person or a script that
// runs a counter by hand.
#pragma once

constexpr int COUNTER_OK = 0;         // the count is in the report
constexpr int COUNTER_TIME_OUT = 1;   // the time limit ran out first; pairtally: a
                                      // counter had to be killed or could not start
constexpr int COUNTER_BAD_INPUT = 2;  // usage error, or an unreadable or malformed file
constexpr int COUNTER_NO_MEMORY = 3;  // a memory bound or a system resource ran out
constexpr int COUNTER_NO_REPORT = 4;  // the report could not be written whole
