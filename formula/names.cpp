// Exclusive use of the working file names.
//
// The names differ only by the start-up seed, which two runs started in the
// same microsecond share. A run therefore holds an exclusive lock on its
// working formula file from the moment it takes the names until it ends, and
// carries the lock over to every new file that is renamed into that place.
// The scratch and result names are derived from the same seed, so holding
// the working formula file holds them all. The lock goes with the process:
// a file left by a run that has ended has no holder and is taken again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "formula/formula.h"

namespace {

int held_fd = -1;  // the locked working formula file; -1 before the claim

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name that we may create or reuse: absent, or a regular file of ours
// with no other link (what create_private_file accepts).
bool usable_name(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

int open_to_lock(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool lock_now(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

bool claim_file_names(std::uint32_t start_seed) {
  make_file_names(start_seed);
  // Nothing is truncated here: a file held by another run must stay as it
  // is. readatom empties it once it is ours.
  const int fd = open_to_lock(currentfilestr, O_RDWR | O_CREAT);
  if (fd < 0) return false;
  struct stat own, at_path;
  bool ok = ::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == ::geteuid() &&
            own.st_nlink == 1 && lock_now(fd);
  // The holder may have renamed a new file into place after our open; the
  // lock is worth something only on the file that bears the name now.
  ok = ok && ::stat(currentfilestr, &at_path) == 0 && same_file(own, at_path);
  if (ok) {
    char name2[1030], name3[1030];
    std::snprintf(name2, sizeof name2, "%s_2", tempfilestr);
    std::snprintf(name3, sizeof name3, "%s_3", tempfilestr);
    ok = usable_name(tempfilestr) && usable_name(tempfilestr2) && usable_name(name2) &&
         usable_name(name3);
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  if (held_fd >= 0) ::close(held_fd);
  held_fd = fd;
  return true;
}

void replace_working_file() {
  if (held_fd < 0) {
    replace_file(tempfilestr, currentfilestr);
    return;
  }
  // The scratch file carries the seed's names too, so no live run but this
  // one opens it: the lock cannot be refused, and once the rename is done
  // the name is never without a locked file behind it.
  const int fd = open_to_lock(tempfilestr, O_RDONLY);
  if (fd < 0 || !lock_now(fd)) bad_open();
  replace_file(tempfilestr, currentfilestr);
  ::close(held_fd);
  held_fd = fd;
}
