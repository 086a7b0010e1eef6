// What a bundled counter's report ends with: the counters write it, the
// exact bridge looks for it.
#pragma once

// The last line of a complete report, written only after the count line has
// been written whole. A report cut by a full disk, a file-size limit or a
// crash lacks it, and its count is not taken.
inline constexpr char REPORT_END_LINE[] = "end of report\n";
