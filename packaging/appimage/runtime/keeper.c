// The keeper: a detached process that holds the application folder (the
// FUSE mount, or the extracted copy) for as long as AppRun or anything it
// started still uses it, and removes it afterwards.
#include "runtime.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Reads the start of a small file into `buf` as a string; false when the
// file cannot be read or is empty.
static bool read_small(const char *path, char *buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

// State and start time of a process from /proc/<pid>/stat.
static bool proc_stat(pid_t pid, char *state, unsigned long long *start) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  if (!read_small(path, buf, sizeof buf)) return false;
  // The command name may hold spaces and parentheses; the fields after it
  // start behind the last ')'. The start time is the 20th of them.
  char *p = strrchr(buf, ')');
  if (!p) return false;
  char *save = NULL;
  int i = 0;
  for (char *tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(NULL, " ", &save), ++i) {
    if (i == 0) *state = tok[0];
    if (i == 19) {
      *start = strtoull(tok, NULL, 10);
      return true;
    }
  }
  return false;
}

static void parent_watch(rt_parent *p, pid_t pid) {
  p->pid = pid;
  p->pidfd = -1;
  p->start = 0;
#ifdef SYS_pidfd_open
  p->pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
#endif
  char state = 0;
  proc_stat(pid, &state, &p->start);
}

// True once the process behind the descriptor has ended, waiting up to
// `timeout` milliseconds (-1: for as long as it takes).
static bool pidfd_ready(int fd, int timeout) {
  struct pollfd pfd = {.fd = fd, .events = POLLIN};
  int n;
  while ((n = poll(&pfd, 1, timeout)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

bool parent_ended(rt_parent *p) {
  if (p->pidfd >= 0) return pidfd_ready(p->pidfd, 0);
  char state = 0;
  unsigned long long start = 0;
  return !proc_stat(p->pid, &state, &start) || state == 'Z' || state == 'X' || start != p->start;
}

void parent_wait(rt_parent *p) {
  if (p->pidfd >= 0) {
    pidfd_ready(p->pidfd, -1);
    return;
  }
  // Kernels before 5.3 have no process descriptors: look now and then.
  const struct timespec tick = {.tv_sec = 0, .tv_nsec = 250 * 1000 * 1000};
  while (!parent_ended(p)) nanosleep(&tick, NULL);
}

static bool inside(const char *path, const char *dir, size_t len) {
  return strncmp(path, dir, len) == 0 && (path[len] == '\0' || path[len] == '/');
}

static bool link_inside(const char *link, const char *dir, size_t len) {
  char target[PATH_MAX + 1];
  const ssize_t n = readlink(link, target, PATH_MAX);
  if (n <= 0) return false;
  target[n] = '\0';
  return inside(target, dir, len);
}

static bool fds_inside(const char *proc_dir, const char *dir, size_t len) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/fd", proc_dir);
  DIR *fds = opendir(path);
  if (!fds) return false;
  bool found = false;
  for (struct dirent *e; !found && (e = readdir(fds)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/fd/%s", proc_dir, e->d_name);
    found = link_inside(path, dir, len);
  }
  closedir(fds);
  return found;
}

// True when an entry of the process's /proc file `name`, entries ending in
// `delim`, matches `dir`.
static bool any_entry(const char *proc_dir, const char *name, int delim,
                      bool (*match)(char *entry, const char *dir, size_t len), const char *dir, size_t len) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", proc_dir, name);
  FILE *file = fopen(path, "re");
  if (!file) return false;
  bool found = false;
  char *entry = NULL;
  size_t cap = 0;
  while (!found && getdelim(&entry, &cap, delim, file) > 0) found = match(entry, dir, len);
  free(entry);
  fclose(file);
  return found;
}

// A line of /proc/<pid>/maps naming a file inside `dir`.
static bool maps_line_inside(char *line, const char *dir, size_t len) {
  // The mapped file's path is the only field that holds a '/'.
  const char *file = strchr(line, '/');
  if (!file) return false;
  line[strcspn(line, "\n")] = '\0';
  return inside(file, dir, len);
}

// An entry of /proc/<pid>/environ setting APPDIR to `dir`.
static bool appdir_is(char *entry, const char *dir, size_t len) {
  (void)len;
  return strncmp(entry, "APPDIR=", 7) == 0 && strcmp(entry + 7, dir) == 0;
}

// Keepers name themselves so that other keepers can tell them apart: a
// keeper forked from a runtime that a program inside an AppImage started
// (a restart after an update) inherits that program's APPDIR, yet it never
// uses that folder.
static const char keeper_name[] = "appimage-keeper";

static bool is_keeper(const char *proc_dir) {
  char path[PATH_MAX], comm[32];
  snprintf(path, sizeof path, "%s/comm", proc_dir);
  return read_small(path, comm, sizeof comm) && strncmp(comm, keeper_name, strlen(keeper_name)) == 0 &&
         comm[strlen(keeper_name)] == '\n';
}

// Whether the process was started with APPDIR naming `dir`: everything the
// program starts inherits it, so a child counts from the moment it is forked,
// before it has opened anything in the folder.
static bool started_for(const char *proc_dir, const char *dir, size_t len) {
  return any_entry(proc_dir, "environ", '\0', appdir_is, dir, len) && !is_keeper(proc_dir);
}

bool folder_in_use(const char *dir) {
  DIR *proc = opendir("/proc");
  // Without /proc nothing can be seen; the folder then goes with AppRun.
  if (!proc) return false;
  const size_t len = strlen(dir);
  const pid_t self = getpid();
  bool found = false;
  for (struct dirent *e; !found && (e = readdir(proc)) != NULL;) {
    char *end = NULL;
    const long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    char base[64], path[96];
    snprintf(base, sizeof base, "/proc/%ld", pid);
    static const char *const links[] = {"exe", "cwd", "root"};
    for (size_t i = 0; !found && i < sizeof links / sizeof links[0]; ++i) {
      snprintf(path, sizeof path, "%s/%s", base, links[i]);
      found = link_inside(path, dir, len);
    }
    found = found || fds_inside(base, dir, len) || any_entry(base, "maps", '\n', maps_line_inside, dir, len) ||
            started_for(base, dir, len);
  }
  closedir(proc);
  return found;
}

static int compare_fds(const void *a, const void *b) {
  return *(const int *)a - *(const int *)b;
}

// Closes every descriptor above the standard three except those in `keep`.
static void keeper_close_fds(const int *keep, size_t n) {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return;
  int open_fds[1024];
  size_t count = 0;
  for (struct dirent *e; count < sizeof open_fds / sizeof open_fds[0] && (e = readdir(d)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd > 2 && fd != dirfd(d)) open_fds[count++] = fd;
  }
  closedir(d);
  qsort(open_fds, count, sizeof open_fds[0], compare_fds);
  for (size_t i = 0; i < count; ++i) {
    bool kept = false;
    for (size_t k = 0; k < n; ++k) kept = kept || keep[k] == open_fds[i];
    if (!kept) close(open_fds[i]);
  }
}

static void keeper_detach_stdio(void) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

static void write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= (size_t)n;
  }
}

void keeper_ready(int report_fd) {
  write_all(report_fd, "", 1);
  close(report_fd);
  keeper_detach_stdio();
}

void keeper_report_error(int report_fd, const rt_err *err) {
  write_all(report_fd, err->text, strlen(err->text));
  close(report_fd);
}

bool start_keeper(keeper_body body, void *arg, int keep_fd, rt_err *err) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    rt_fail(err, "cannot create a pipe: %s", strerror(errno));
    return false;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    rt_fail(err, "cannot start a process: %s", strerror(errno));
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    close(report[0]);
    // A session of its own: a Ctrl-C or hang-up meant for the program does
    // not take the folder away from processes that still use it.
    setsid();
    const pid_t keeper = fork();
    if (keeper != 0) _exit(keeper < 0 ? 1 : 0);
    signal(SIGPIPE, SIG_IGN);
    // At logout every process is asked to end; the program may still need
    // its folder to do so, and the keeper ends by itself once nothing uses it.
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    prctl(PR_SET_NAME, keeper_name);
    const int keep[] = {report[1], keep_fd};
    keeper_close_fds(keep, sizeof keep / sizeof keep[0]);
    if (chdir("/") != 0) {
      // Staying in the caller's folder only keeps it busy; not worth failing.
    }
    // The parent waits for the report, so it is still there to be watched.
    rt_parent watched;
    parent_watch(&watched, parent);
    body(arg, report[1], &watched);
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char text[RT_ERR_SIZE];
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(report[0], text + got, sizeof text - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
    if (got == sizeof text - 1) break;
  }
  close(report[0]);
  if (got == 1 && text[0] == '\0') return true;
  text[got] = '\0';
  if (got == 0) {
    rt_fail(err, "its helper process ended without a word");
  } else {
    rt_fail(err, "%s", text);
  }
  return false;
}
