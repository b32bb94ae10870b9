// Unpacking the image into a folder, and removing such a folder again.
#include "runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Folder modes are set after everything is written, deepest first, so a
// read-only folder in the image does not stop us from filling it.
typedef struct {
  char *path;
  mode_t mode;
} dir_mode;

typedef struct {
  dir_mode *items;
  size_t count, cap;
} dir_modes;

static bool remember_mode(dir_modes *m, const char *path, mode_t mode) {
  if (m->count == m->cap) {
    const size_t cap = m->cap ? m->cap * 2 : 64;
    dir_mode *items = realloc(m->items, cap * sizeof *items);
    if (!items) return false;
    m->items = items;
    m->cap = cap;
  }
  m->items[m->count].path = strdup(path);
  m->items[m->count].mode = mode;
  return m->items[m->count++].path != NULL;
}

static void apply_modes(dir_modes *m) {
  while (m->count > 0) {
    dir_mode *d = &m->items[--m->count];
    chmod(d->path, d->mode);
    free(d->path);
  }
  free(m->items);
}

// A name in the image must be one plain path element: anything else could
// place a file outside the destination.
static bool plain_name(const char *name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == NULL;
}

// Clears the way for a new entry: whatever is there (a file, a link, a link
// to a folder) is removed, never followed. An existing real folder stays
// when a folder is wanted.
static bool clear_way(const char *path, bool want_dir, rt_err *err) {
  struct stat st;
  if (lstat(path, &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    if (want_dir) return true;
    rt_fail(err, "%s: a folder is in the way", path);
    return false;
  }
  if (unlink(path) != 0) {
    rt_fail(err, "%s: cannot replace it: %s", path, strerror(errno));
    return false;
  }
  return true;
}

// Writes `size` bytes of the file's data from `at` to the same place in `fd`.
static bool copy_range(sqfs *fs, sqfs_inode *inode, int fd, uint64_t at, uint64_t size, char *buf, size_t cap,
                       const char *path, rt_err *err) {
  while (size > 0) {
    sqfs_off_t want = (sqfs_off_t)(size < cap ? size : cap);
    if (sqfs_read_range(fs, inode, (sqfs_off_t)at, &want, buf) != SQFS_OK || want <= 0) {
      rt_fail(err, "%s: its data in the image is damaged", path);
      return false;
    }
    for (sqfs_off_t done = 0; done < want;) {
      const ssize_t w = pwrite(fd, buf + done, (size_t)(want - done), (off_t)(at + (uint64_t)done));
      if (w < 0) {
        if (errno == EINTR) continue;
        rt_fail(err, "%s: cannot write it: %s", path, strerror(errno));
        return false;
      }
      done += w;
    }
    at += (uint64_t)want;
    size -= (uint64_t)want;
  }
  return true;
}

// The file gets its size first and then only the blocks that hold data: a
// block the image marks sparse (all zeros, stored as nothing) stays a hole,
// as it was in the packed folder. Written out, the holes of a small image
// could fill the disk, or the memory of a temporary folder in RAM.
static bool write_file(sqfs *fs, sqfs_inode *inode, const char *path, mode_t mode, rt_err *err) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    rt_fail(err, "%s: cannot create it: %s", path, strerror(errno));
    return false;
  }
  const uint64_t size = inode->xtra.reg.file_size;
  const uint64_t block_size = fs->sb.block_size;
  char *buf = malloc(block_size);
  bool ok = buf != NULL;
  if (!ok) rt_fail(err, "out of memory");
  if (ok && ftruncate(fd, (off_t)size) != 0) {
    rt_fail(err, "%s: cannot write it: %s", path, strerror(errno));
    ok = false;
  }
  // Whole blocks, then the tail kept in a fragment (when there is one).
  const size_t blocks = ok ? sqfs_blocklist_count(fs, inode) : 0;
  sqfs_blocklist list;
  if (ok) sqfs_blocklist_init(fs, inode, &list);
  uint64_t at = 0;
  for (size_t i = 0; ok && i < blocks && at < size; ++i, at += block_size) {
    if (sqfs_blocklist_next(&list) != SQFS_OK) {
      rt_fail(err, "%s: its data in the image is damaged", path);
      ok = false;
      break;
    }
    bool compressed = false;
    uint32_t stored = 0;
    sqfs_data_header(list.header, &compressed, &stored);
    if (stored == 0) continue;  // sparse
    const uint64_t want = size - at < block_size ? size - at : block_size;
    ok = copy_range(fs, inode, fd, at, want, buf, block_size, path, err);
  }
  if (ok && at < size) ok = copy_range(fs, inode, fd, at, size - at, buf, block_size, path, err);
  free(buf);
  if (ok && fchmod(fd, mode) != 0) {
    rt_fail(err, "%s: cannot set its mode: %s", path, strerror(errno));
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    rt_fail(err, "%s: cannot write it: %s", path, strerror(errno));
    ok = false;
  }
  return ok;
}

static bool write_link(sqfs *fs, sqfs_inode *inode, const char *path, rt_err *err) {
  size_t size = inode->xtra.symlink_size + 1;
  char *target = malloc(size);
  if (!target || sqfs_readlink(fs, inode, target, &size) != SQFS_OK) {
    free(target);
    rt_fail(err, "%s: its link in the image is damaged", path);
    return false;
  }
  const bool ok = symlink(target, path) == 0;
  if (!ok) rt_fail(err, "%s: cannot create the link: %s", path, strerror(errno));
  free(target);
  return ok;
}

static bool extract_entry(sqfs *fs, sqfs_traverse *trv, const char *dest, dir_modes *modes, rt_err *err) {
  if (!plain_name(sqfs_dentry_name(&trv->entry))) {
    rt_fail(err, "the image holds an entry with an unsafe name");
    return false;
  }
  char *path = NULL;
  if (asprintf(&path, "%s/%s", dest, trv->path) < 0) {
    rt_fail(err, "out of memory");
    return false;
  }
  sqfs_inode inode;
  if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&trv->entry)) != SQFS_OK) {
    rt_fail(err, "%s: its entry in the image is damaged", path);
    free(path);
    return false;
  }
  // Set-user-ID, set-group-ID and sticky bits from a downloaded image are not
  // carried over.
  const mode_t mode = inode.base.mode & 0777;
  const mode_t type = sqfs_mode(inode.base.inode_type) & S_IFMT;
  bool ok = true;
  if (type == S_IFDIR) {
    ok = clear_way(path, true, err);
    // A folder left by an earlier extraction may be read-only; its mode from
    // the image is applied again at the end.
    if (ok && mkdir(path, 0700) != 0 && (errno != EEXIST || chmod(path, 0700) != 0)) {
      rt_fail(err, "%s: cannot create the folder: %s", path, strerror(errno));
      ok = false;
    }
    if (ok && !remember_mode(modes, path, mode)) {
      rt_fail(err, "out of memory");
      ok = false;
    }
  } else if (type == S_IFREG) {
    ok = clear_way(path, false, err) && write_file(fs, &inode, path, mode, err);
  } else if (type == S_IFLNK) {
    ok = clear_way(path, false, err) && write_link(fs, &inode, path, err);
  } else {
    // Devices, pipes and sockets have no place in an application folder.
    fprintf(stderr, "%s: skipped (not a file, folder or link)\n", path);
  }
  free(path);
  return ok;
}

bool extract_all(sqfs *fs, const char *dest, rt_err *err) {
  if (mkdir(dest, 0755) != 0) {
    if (errno != EEXIST) {
      rt_fail(err, "%s: cannot create the folder: %s", dest, strerror(errno));
      return false;
    }
    // What is there is looked at, never followed: a link of that name would
    // send every file wherever it points.
    struct stat st;
    if (lstat(dest, &st) != 0 || !S_ISDIR(st.st_mode)) {
      rt_fail(err, "%s exists and is not a folder (a link or a file); move it away first", dest);
      return false;
    }
  }
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, fs, sqfs_inode_root(fs)) != SQFS_OK) {
    rt_fail(err, "the root folder of the image is damaged");
    return false;
  }
  dir_modes modes = {0};
  bool ok = true;
  sqfs_err e = SQFS_OK;
  while (ok && sqfs_traverse_next(&trv, &e)) {
    if (!trv.dir_end) ok = extract_entry(fs, &trv, dest, &modes, err);
  }
  if (ok && e != SQFS_OK) {
    rt_fail(err, "the folders in the image are damaged");
    ok = false;
  }
  sqfs_traverse_close(&trv);
  apply_modes(&modes);
  return ok;
}

static int open_up(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st;
  (void)ftw;
  if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
  return 0;
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st;
  (void)ftw;
  if (type == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

void remove_tree(const char *dir) {
  // Read-only folders from the image are opened up first, or their entries
  // could not be removed.
  nftw(dir, open_up, 16, FTW_PHYS);
  nftw(dir, remove_entry, 16, FTW_PHYS | FTW_DEPTH);
}

static void cleanup_keeper(void *arg, int report, rt_parent *parent) {
  const char *dir = arg;
  keeper_ready(report);
  parent_wait(parent);
  while (folder_in_use(dir)) sleep(1);
  remove_tree(dir);
  _exit(0);
}

bool keep_extracted(const char *dir, rt_err *err) {
  return start_keeper(cleanup_keeper, (void *)dir, -1, err);
}
