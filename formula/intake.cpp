// Working file names, intake of the input formula, and the occurrence test.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "formula/formula.h"

char currentfilestr[1024];
char tempfilestr[1024];
char tempfilestr2[1024];

int numatom2 = 0;
int numclause2 = 0;
int numatom = 0;
int numclause = 0;

int* origin = nullptr;

void make_file_names(std::uint32_t start_seed) {
  std::snprintf(currentfilestr, sizeof currentfilestr, "/tmp/%s_%u", "currentfile1.cnf",
                start_seed);
  std::snprintf(tempfilestr, sizeof tempfilestr, "/tmp/%s_%u", "tempfile1.cnf", start_seed);
  std::snprintf(tempfilestr2, sizeof tempfilestr2, "/tmp/%s_%u_02", "tempfile1.cnf", start_seed);
}

namespace {

// With no variable declared no iteration runs and no reader ever meets the
// body, so a literal there would go unnoticed and the formula be counted as
// having one model. The declared clauses are read once here instead.
void check_no_literal() {
  InStream in;
  if (!in.open(currentfilestr)) bad_open();
  int vars, clauses;
  if (!in.read_header(vars, clauses)) bad_input();
  for (int ended = 0; ended < clauses;) {
    int lit;
    if (!in.read_int(lit) || lit != 0) bad_input();
    ++ended;
  }
}

}  // namespace

void readatom(std::FILE* file) {
  OutStream out;
  if (!out.create(currentfilestr)) bad_open();

  // Whatever stdio may already hold for the stream is nothing: intake is the
  // only reader of standard input, so its descriptor is read directly.
  InStream in;
  in.attach(fileno(file));
  in.skip_comments();
  if (!in.read_header(numatom2, numclause2)) bad_input();
  // Counts that describe no formula end the run here, before the driver
  // sizes anything from them: a variable count above the clause store's
  // limit would otherwise take gigabytes before the loader refuses it.
  if (numatom2 < 0 || numclause2 < 0) bad_input();
  if (numatom2 > ATOM_LIMIT) fatal(stderr, MSG_TOO_MANY_ATOMS, -1);

  char header[64];
  int n = std::snprintf(header, sizeof header, "p cnf %i %i", numatom2, numclause2);
  out.write(header, static_cast<std::size_t>(n));
  const unsigned char* data;
  while (std::size_t len = in.read_chunk(data)) out.write(data, len);
  if (!out.close()) bad_open();
  if (numatom2 == 0 && numclause2 > 0) check_no_literal();
}

int findlit(int literal) {
  InStream in;
  if (!in.open(currentfilestr)) bad_open();
  if (!in.read_header(numatom, numclause)) bad_input();
  if (numclause == 0) return 0;

  // Compare magnitudes in unsigned arithmetic: the most negative int has no
  // positive counterpart.
  auto var_of = [](int l) {
    return l < 0 ? 0U - static_cast<unsigned>(l) : static_cast<unsigned>(l);
  };
  const unsigned v = var_of(literal);
  int ended = 0;
  int lit;
  while (in.read_int(lit)) {
    if (lit == 0) {
      if (++ended == numclause) return 0;
    } else if (var_of(lit) == v) {
      return 1;
    }
  }
  bad_input();
}
