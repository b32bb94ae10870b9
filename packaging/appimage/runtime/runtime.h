// The AppImage runtime: the small static program at the head of the AppImage
// file. It finds the squashfs image appended to itself, makes its contents
// available as a folder (a FUSE mount, or an extracted copy) and runs the
// folder's AppRun in its own process.
#ifndef APPIMAGE_RUNTIME_H
#define APPIMAGE_RUNTIME_H

// squashfuse's headers come first: its config.h sets _POSIX_C_SOURCE, which
// _GNU_SOURCE (from the build) then widens without a redefinition warning.
#include <ll.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Room for one error message; every fallible step fills one instead of
// printing, because the FUSE keeper hands its messages to the parent.
#define RT_ERR_SIZE 1024
typedef struct {
  char text[RT_ERR_SIZE];
} rt_err;

void rt_fail(rt_err *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- image.c: the AppImage file and its squashfs payload ----

typedef struct {
  int fd;          // the executing file itself (/proc/self/exe), kept open
  char *path;      // its absolute path, as the program sees it in APPIMAGE
  uint64_t offset; // where the squashfs image starts: the end of our ELF
  sqfs_ll ll;      // the opened image; ll.fs is what extraction reads
} rt_image;

// Opens the running AppImage file and learns its absolute path.
bool image_self(rt_image *img, rt_err *err);
// Sets `offset` to where the payload starts, the end of the runtime's ELF
// file, without reading the payload.
bool image_locate(rt_image *img, rt_err *err);
// Finds and opens its payload: ELF end, superblock, every table start inside
// the image, the payload as sealed when it was packed (nothing of it is
// handed to squashfuse before), the root folder readable. Returns false with
// `err` saying what is damaged or missing.
bool image_check(rt_image *img, rt_err *err);

// True when the image's root holds an AppRun entry; false with `err` when
// it does not or the lookup fails on damaged metadata.
bool image_has_apprun(rt_image *img, rt_err *err);

// ---- extract.c: unpacking the image into a folder ----

// Writes every entry of the image below `dest` (created when missing).
// Entry names are checked so nothing lands outside `dest`, existing entries
// are replaced rather than written through, and set-id bits are dropped.
bool extract_all(sqfs *fs, const char *dest, rt_err *err);

// Removes a folder tree without following symbolic links; best effort.
void remove_tree(const char *dir);

// Starts a keeper that removes the extracted folder `dir` once AppRun has
// ended and nothing uses the folder any more.
bool keep_extracted(const char *dir, rt_err *err);

// ---- keeper.c: the process that outlives AppRun and cleans up ----

// Watches the process that runs AppRun (the keeper's original parent).
typedef struct {
  pid_t pid;
  int pidfd;                // -1 where the kernel has no pidfd_open
  unsigned long long start; // start time from /proc, against PID reuse
} rt_parent;

// True once the watched process has ended (a zombie counts as ended).
bool parent_ended(rt_parent *p);
// Blocks until the watched process has ended.
void parent_wait(rt_parent *p);

// True while any process has a file, folder, memory mapping or executable
// inside `dir`, or was started with APPDIR naming `dir` (read from /proc by
// path only, so the check never touches the folder itself, which matters
// while we serve it).
bool folder_in_use(const char *dir);

// Body of a keeper. It starts in the root folder, with the descriptors it
// does not need closed and `parent` already watched (the parent is blocked
// until the report arrives, so the watch names the right process). It
// reports through `report_fd` with keeper_ready or keeper_report_error.
typedef void (*keeper_body)(void *arg, int report_fd, rt_parent *parent);

// Starts `body` in a detached grandchild (in a session of its own, not a
// child of AppRun, so AppRun's waits never see it) and waits for its report.
// `keep_fd` is a descriptor the body goes on using, or -1.
bool start_keeper(keeper_body body, void *arg, int keep_fd, rt_err *err);

// Keeper reports: a single zero byte once the folder is ready, after which
// the keeper lets go of the caller's terminal and pipes so nothing waits on
// it; or an error text. Either closes the descriptor.
void keeper_ready(int report_fd);
void keeper_report_error(int report_fd, const rt_err *err);

// ---- mount.c: serving the image through FUSE ----

// Mounts the image read-only on `mountpoint` in a keeper that serves it
// until AppRun has ended and nothing uses the mount any more.
bool mount_image(rt_image *img, const char *mountpoint, rt_err *err);

#endif
