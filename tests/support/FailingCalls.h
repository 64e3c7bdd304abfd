/* Storage calls for tests: this C file's write, pwrite, fsync, fdatasync and rename stand in for
 * the C library's in every test program it is linked into (the library is linked statically,
 * so its calls come here; everything else passes through unchanged). While a folder is watched,
 * the calls on files and folders below it are counted by kind, and the n-th call of a chosen
 * kind fails with EIO, doing nothing: a disk that fails one chosen call. Not thread-safe
 * against itself: a test arms it while no other thread writes below the folder. */
#ifndef ZELMOR_TESTS_SUPPORT_FAILING_CALLS_H
#define ZELMOR_TESTS_SUPPORT_FAILING_CALLS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds: "write", "pwrite", "fsync" (of a file), "fsync-folder", "fdatasync", "rename" (its
 * source path below the folder). */

/* Watches the calls below `folder` (an absolute path; null stops watching), counting from zero
 * and failing nothing. */
void zlmWatchCalls(const char* folder);
/* How many calls of `kind` below the watched folder were made since the watch began, the failed
 * ones included. */
int zlmCallsOf(const char* kind);
/* Makes the `nth` call (1 = the next one) of `kind` below the watched folder fail with EIO,
 * once; 0 fails none. */
void zlmFailCall(const char* kind, int nth);
/* How many calls have been failed since the watch began. */
int zlmFailedCalls(void);

#ifdef __cplusplus
}
#endif

#endif
