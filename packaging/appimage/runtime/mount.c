// Serving the image read-only through FUSE from the keeper process.
#include "runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct {
  rt_image *img;
  const char *mountpoint;
} mount_job;

// libfuse tells why a mount failed through its log; the last error line is
// kept for the message the parent prints.
static char fuse_said[RT_ERR_SIZE];

static void keep_fuse_error(enum fuse_log_level level, const char *fmt, va_list ap) {
  if (level > FUSE_LOG_ERR) return;
  vsnprintf(fuse_said, sizeof fuse_said, fmt, ap);
  fuse_said[strcspn(fuse_said, "\n")] = '\0';
}

static const struct fuse_lowlevel_ops squashfs_ops = {
    .lookup = sqfs_ll_op_lookup,
    .forget = sqfs_ll_op_forget,
    .getattr = sqfs_ll_op_getattr,
    .readlink = sqfs_ll_op_readlink,
    .open = sqfs_ll_op_open,
    .read = sqfs_ll_op_read,
    .release = sqfs_ll_op_release,
    .opendir = sqfs_ll_op_opendir,
    .readdir = sqfs_ll_op_readdir,
    .releasedir = sqfs_ll_op_releasedir,
    .statfs = stfs_ll_op_statfs,
    .getxattr = sqfs_ll_op_getxattr,
    .listxattr = sqfs_ll_op_listxattr,
    .create = sqfs_ll_op_create,
};

// One thread serves every request. Once AppRun has ended, the loop looks
// twice a second whether anything still uses the mount and ends when nothing
// does. The look reads /proc by path only, never the mount, so it cannot
// wait on a request that this same thread would have to answer.
static void serve(struct fuse_session *se, rt_parent *parent, const char *mountpoint) {
  struct fuse_buf buf = {0};
  bool ended = false;
  while (!fuse_session_exited(se)) {
    struct pollfd fds[2] = {{.fd = fuse_session_fd(se), .events = POLLIN}, {.fd = parent->pidfd, .events = POLLIN}};
    const bool watch_fd = !ended && parent->pidfd >= 0;
    const int timeout = watch_fd ? -1 : 500;
    if (poll(fds, watch_fd ? 2 : 1, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      const int n = fuse_session_receive_buf(se, &buf);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n <= 0) break; // unmounted from outside, or the connection ended
      fuse_session_process_buf(se, &buf);
      continue;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!ended) ended = parent_ended(parent);
    if (ended && !folder_in_use(mountpoint)) break;
  }
  free(buf.mem);
}

// The mount options, with the AppImage's path as the mount's source (what
// mount tables show for it). libfuse splits options at commas and takes a
// backslash as an escape, so both are escaped in the path.
static char *mount_options(const char *path) {
  static const char head[] = "ro,nodev,nosuid,fsname=";
  char *opts = malloc(sizeof head + 2 * strlen(path));
  if (!opts) return NULL;
  char *d = stpcpy(opts, head);
  for (const char *s = path; *s; ++s) {
    if (*s == ',' || *s == '\\') *d++ = '\\';
    *d++ = *s;
  }
  *d = '\0';
  return opts;
}

// Where an ordinary user's mount needs fusermount3, libfuse runs it from its
// install folder (/usr/bin in Debian's build) or else from PATH.
static bool fusermount_installed(void) {
  if (access("/usr/bin/fusermount3", X_OK) == 0) return true;
  const char *path = getenv("PATH");
  if (!path) return false;
  for (const char *dir = path; *dir;) {
    const size_t len = strcspn(dir, ":");
    char candidate[4096];
    if (len > 0 &&
        (size_t)snprintf(candidate, sizeof candidate, "%.*s/fusermount3", (int)len, dir) < sizeof candidate &&
        access(candidate, X_OK) == 0) {
      return true;
    }
    dir += len;
    if (*dir == ':') ++dir;
  }
  return false;
}

// Why the mount failed, in words: what is visibly missing first, then what
// libfuse said.
static void explain_failure(rt_err *err) {
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    rt_fail(err, "FUSE cannot be used on this system (/dev/fuse: %s)", strerror(errno));
    return;
  }
  close(fd);
  if (fuse_said[0]) {
    rt_fail(err, "%s", fuse_said);
  } else if (!fusermount_installed()) {
    rt_fail(err, "fusermount3 is not installed");
  } else {
    rt_fail(err, "the FUSE mount failed");
  }
}

static void mount_keeper(void *arg, int report, rt_parent *parent) {
  mount_job *job = arg;
  fuse_set_log_func(keep_fuse_error);

  rt_err err;
  if (sqfs_ll_init(&job->img->ll) != SQFS_OK) {
    rt_fail(&err, "the image cannot be indexed");
    keeper_report_error(report, &err);
    _exit(1);
  }
  char *opts = mount_options(job->img->path);
  if (!opts) {
    rt_fail(&err, "out of memory");
    keeper_report_error(report, &err);
    _exit(1);
  }
  char *argv[] = {"appimage", "-o", opts, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  struct fuse_session *se = fuse_session_new(&args, &squashfs_ops, sizeof squashfs_ops, &job->img->ll);
  if (!se || fuse_session_mount(se, job->mountpoint) != 0) {
    explain_failure(&err);
    keeper_report_error(report, &err);
    _exit(1);
  }
  keeper_ready(report);

  serve(se, parent, job->mountpoint);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  rmdir(job->mountpoint);
  _exit(0);
}

bool mount_image(rt_image *img, const char *mountpoint, rt_err *err) {
  mount_job job = {.img = img, .mountpoint = mountpoint};
  return start_keeper(mount_keeper, &job, img->fd, err);
}
