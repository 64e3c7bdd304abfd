/*
 * Stands in front of the C library's write, sync and rename functions, counts the calls that touch
 * one watched folder, and can make a chosen one fail with EIO. Watching a folder clears the counts
 * and any planned failure, so a failure has to be planned after that. Each wrapper first checks
 * that the call concerns the folder, then counts it, and passes it on unless it is the one to
 * fail; a failed call never reaches the C library.
 */
#define _GNU_SOURCE
#include "support/FailingCalls.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The order must match `kNames`, whose index serves as the kind. */
enum Kind { kWrite, kPwrite, kFsync, kFsyncFolder, kFdatasync, kRename, kKinds };
static const char* const kNames[kKinds] = {"write",        "pwrite",    "fsync",
                                           "fsync-folder", "fdatasync", "rename"};

static char gFolder[PATH_MAX];
static char gRealFolder[PATH_MAX]; /* the same with every link resolved, as /proc names files */
static atomic_int gWatching;
static atomic_int gCounts[kKinds];
/* -1 while no failure is planned. */
static atomic_int gFailKind = -1;
static atomic_int gFailAt; /* the count at which the call fails */
static atomic_int gFailed;

static int kindOf(const char* name) {
  for (int i = 0; i < kKinds; ++i) {
    if (strcmp(kNames[i], name) == 0) return i;
  }
  return -1;
}

void zlmWatchCalls(const char* folder) {
  /* Watching stops before the folder names change, because the wrappers read those plain arrays
     only while it is on. */
  atomic_store(&gWatching, 0);
  for (int i = 0; i < kKinds; ++i) atomic_store(&gCounts[i], 0);
  atomic_store(&gFailKind, -1);
  atomic_store(&gFailed, 0);
  /* A null or overlong folder leaves watching off with the counts at zero, so passing NULL is the
     way to stop. */
  if (folder == NULL || strlen(folder) + 1 >= sizeof gFolder) return;
  strcpy(gFolder, folder);
  if (realpath(folder, gRealFolder) == NULL) strcpy(gRealFolder, folder);
  atomic_store(&gWatching, 1);
}

int zlmCallsOf(const char* kind) {
  const int k = kindOf(kind);
  return k < 0 ? -1 : atomic_load(&gCounts[k]);
}

void zlmFailCall(const char* kind, int nth) {
  const int k = kindOf(kind);
  atomic_store(&gFailKind, nth > 0 ? k : -1);
  /* Counts on from the calls already made: after 3 writes, an `nth` of 2 fails the fifth. Zero or
     less, like an unknown kind, cancels the planned failure. */
  if (k >= 0) atomic_store(&gFailAt, atomic_load(&gCounts[k]) + nth);
}

int zlmFailedCalls(void) {
  return atomic_load(&gFailed);
}

static int within(const char* path, const char* folder) {
  const size_t n = strlen(folder);
  /* The character after the prefix must end a path component: "/tmp/a" covers "/tmp/a" and
     "/tmp/a/x" but not "/tmp/ab". */
  return strncmp(path, folder, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int below(const char* path) {
  return within(path, gFolder) || within(path, gRealFolder);
}

/* Finds the file's path through /proc, which gives it with links resolved. Pipes and sockets have
   names such as "pipe:[123]" there and so do not match. readlink adds no terminator, hence the
   byte kept free for it. */
static int fdBelow(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return below(path);
}

/* Counts a call of `kind`; true when it must fail. */
static int counts(int kind) {
  /* The atomic add gives each call a number of its own, so just one of several threads can hit the
     planned count. */
  const int count = atomic_fetch_add(&gCounts[kind], 1) + 1;
  if (atomic_load(&gFailKind) == kind && count == atomic_load(&gFailAt)) {
    /* A planned failure is used up by one call; a retry goes through. */
    atomic_store(&gFailKind, -1);
    atomic_fetch_add(&gFailed, 1);
    return 1;
  }
  return 0;
}

static int fsyncKind(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? kFsyncFolder : kFsync;
}

/* The C library's own functions, found before main() runs (and by the first call made before). */
typedef ssize_t (*WriteFunction)(int, const void*, size_t);
typedef ssize_t (*PwriteFunction)(int, const void*, size_t, off_t);
typedef int (*SyncFunction)(int);
typedef int (*RenameFunction)(const char*, const char*);
static WriteFunction gWrite;
static PwriteFunction gPwrite, gPwrite64;
static SyncFunction gFsync, gFdatasync;
static RenameFunction gRename;

/* RTLD_NEXT looks past this object in the search order; a plain lookup could find the wrappers
   themselves and recurse without end. */
static void findNext(void) {
  gWrite = (WriteFunction)dlsym(RTLD_NEXT, "write");
  gPwrite = (PwriteFunction)dlsym(RTLD_NEXT, "pwrite");
  gPwrite64 = (PwriteFunction)dlsym(RTLD_NEXT, "pwrite64");
  gFsync = (SyncFunction)dlsym(RTLD_NEXT, "fsync");
  gFdatasync = (SyncFunction)dlsym(RTLD_NEXT, "fdatasync");
  gRename = (RenameFunction)dlsym(RTLD_NEXT, "rename");
}

/* 101 is the earliest priority open to programs, so this runs before the object's ordinary
   constructors. */
__attribute__((constructor(101))) static void findNextAtStart(void) {
  findNext();
}

#define NEXT(function) \
  if (function == NULL) findNext();

ssize_t write(int fd, const void* bytes, size_t size) {
  NEXT(gWrite);
  /* The order of the conditions matters: `counts` changes the tally, so it comes last and sees
     only calls on the watched folder. */
  if (atomic_load(&gWatching) && fdBelow(fd) && counts(kWrite)) {
    errno = EIO;
    return -1;
  }
  return gWrite(fd, bytes, size);
}

static ssize_t pwriteAt(int fd, const void* bytes, size_t size, off_t at, PwriteFunction next) {
  if (atomic_load(&gWatching) && fdBelow(fd) && counts(kPwrite)) {
    errno = EIO;
    return -1;
  }
  return next(fd, bytes, size, at);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at) {
  NEXT(gPwrite);
  return pwriteAt(fd, bytes, size, at, gPwrite);
}

/* A separate symbol that callers with 64-bit offsets may bind to; both names count as "pwrite". */
ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t at) {
  NEXT(gPwrite64);
  return pwriteAt(fd, bytes, size, at, gPwrite64);
}

int fsync(int fd) {
  NEXT(gFsync);
  if (atomic_load(&gWatching) && fdBelow(fd) && counts(fsyncKind(fd))) {
    errno = EIO;
    return -1;
  }
  return gFsync(fd);
}

int fdatasync(int fd) {
  NEXT(gFdatasync);
  if (atomic_load(&gWatching) && fdBelow(fd) && counts(kFdatasync)) {
    errno = EIO;
    return -1;
  }
  return gFdatasync(fd);
}

int rename(const char* from, const char* to) {
  NEXT(gRename);
  /* Only the source path decides, and it is compared as the caller wrote it, which is why the
     folder is kept in both spellings. */
  if (atomic_load(&gWatching) && below(from) && counts(kRename)) {
    errno = EIO;
    return -1;
  }
  return gRename(from, to);
}
