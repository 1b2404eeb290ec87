/* Fault injection for the run's file writes, loaded with LD_PRELOAD.
 *
 * Every write to a file (write, pwrite, writev and their 64-bit forms, and
 * copy_file_range, on a descriptor of a regular file; the console and pipes
 * do not count) is a numbered write point. The environment chooses what happens:
 *   BHS_WRITE_POINTS=FILE   appends one line per write point to FILE: its
 *                           number and the name of the file written
 *   BHS_FAULT_AT=N          the N-th write point (from 1) fails, and so does
 *                           every later one, as on a full disk
 *   BHS_FAULT=ENOSPC|EIO    the error of the failing writes (default ENOSPC)
 *   BHS_FAULT=KILL          the process is killed (SIGKILL) at write point N
 *                           instead, before the write happens
 * The test suite (tests/faults/fault_injection_test.py) runs a case once to
 * list its write points and then once per point and fault. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long write_point_count = 0;

typedef ssize_t (*write_function)(int, const void*, size_t);

/* Whether `fd` is a regular file: the writes that count as write points. */
static int is_file(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

static void log_point(int fd, long point) {
  const char* list = getenv("BHS_WRITE_POINTS");
  if (list == NULL) return;
  char link[64], name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, name, sizeof name - 1);
  name[n > 0 ? n : 0] = '\0';
  const char* base = strrchr(name, '/');
  char line[4200];
  const int length = snprintf(line, sizeof line, "%ld\t%s\n", point, base ? base + 1 : name);
  /* Written through the system call itself, so it is no write point. */
  const int out = open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  const write_function real_write = (write_function)dlsym(RTLD_NEXT, "write");
  if (real_write(out, line, (size_t)length) < 0) {
  }
  close(out);
}

/* Returns 0 when the write may go ahead; otherwise sets errno and returns -1. */
static int fault(int fd) {
  if (!is_file(fd)) return 0;
  const long point = __atomic_add_fetch(&write_point_count, 1, __ATOMIC_SEQ_CST);
  log_point(fd, point);
  const char* at = getenv("BHS_FAULT_AT");
  if (at == NULL || point < atol(at)) return 0;
  const char* kind = getenv("BHS_FAULT");
  if (kind != NULL && strcmp(kind, "KILL") == 0) {
    kill(getpid(), SIGKILL);
    pause();
  }
  errno = (kind != NULL && strcmp(kind, "EIO") == 0) ? EIO : ENOSPC;
  return -1;
}

typedef ssize_t (*pwrite_function)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_function)(int, const void*, size_t, off64_t);
typedef ssize_t (*writev_function)(int, const struct iovec*, int);
typedef ssize_t (*copy_function)(int, off64_t*, int, off64_t*, size_t, unsigned int);

ssize_t write(int fd, const void* buffer, size_t count) {
  static write_function real = NULL;
  if (real == NULL) real = (write_function)dlsym(RTLD_NEXT, "write");
  if (fault(fd) != 0) return -1;
  return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static pwrite_function real = NULL;
  if (real == NULL) real = (pwrite_function)dlsym(RTLD_NEXT, "pwrite");
  if (fault(fd) != 0) return -1;
  return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  static pwrite64_function real = NULL;
  if (real == NULL) real = (pwrite64_function)dlsym(RTLD_NEXT, "pwrite64");
  if (fault(fd) != 0) return -1;
  return real(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static writev_function real = NULL;
  if (real == NULL) real = (writev_function)dlsym(RTLD_NEXT, "writev");
  if (fault(fd) != 0) return -1;
  return real(fd, parts, count);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t count, unsigned int flags) {
  static copy_function real = NULL;
  if (real == NULL) real = (copy_function)dlsym(RTLD_NEXT, "copy_file_range");
  if (fault(out) != 0) return -1;
  return real(in, in_offset, out, out_offset, count, flags);
}
