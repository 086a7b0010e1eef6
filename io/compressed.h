// Formula files named by a path may come compressed, as the model counting
// competitions ship them: gzip, xz, bzip2 or zstd, told by their first
// bytes and never by the name. An archive is decompressed whole into an
// anonymous scratch file before a reader sees a byte of it, so that a
// corrupt archive is told as such, never as a formula that happens to end
// early. Each format goes through its own library (zlib, liblzma, libbz2,
// libzstd), never through a program.
#pragma once

#include <cstddef>
#include <string>

// The compression that a file's first bytes show ("gzip", "xz", "bzip2",
// "zstd"), or nullptr for anything else, which is read as plain text.
const char* compression_of(const unsigned char* head, std::size_t n);

// Opens `path` for reading and returns a descriptor of its plain text,
// positioned at its start: the file itself when it is not compressed and
// can be read again from its start, else an anonymous copy. On failure
// returns -1 and the reason: "cannot open the formula file", "corrupt gzip
// archive" (and so for each compression), or "cannot hold the decompressed
// formula" when its scratch file cannot take it all.
int open_formula(const char* path, std::string& problem);
