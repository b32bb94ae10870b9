// Finding and checking the squashfs image that follows the runtime.
#include "runtime.h"

#include <elf.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <libdeflate.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

void rt_fail(rt_err *err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err->text, sizeof err->text, fmt, ap);
  va_end(ap);
}

// The payload's seal, written here by make_appimage.sh when it packs: the
// payload's length in bytes (8 bytes) and its CRC-32 (4 bytes), both
// little-endian, then 4 zero bytes. A runtime as built carries zeros, and an
// image without a seal is not run. It is read through volatile: the compiler
// would otherwise take the zeros it was given here as the value.
#define SEAL_SIZE 16
__attribute__((section(".payload_seal"), used,
               aligned(16))) static volatile const unsigned char payload_seal[SEAL_SIZE] = {0};

static bool read_at(int fd, void *buf, size_t size, uint64_t at) {
  return pread(fd, buf, size, (off_t)at) == (ssize_t)size;
}

// The end of our ELF file is the end of its section header table, which the
// linker places last; the image is appended right there. The file is the
// running runtime itself, so its header has the class we were built for.
static bool elf_end(int fd, uint64_t *end, rt_err *err) {
  unsigned char ident[EI_NIDENT];
  if (!read_at(fd, ident, sizeof ident, 0) || memcmp(ident, ELFMAG, SELFMAG) != 0) {
    rt_fail(err, "the ELF header cannot be read");
    return false;
  }
  const unsigned char our_class = sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (ident[EI_CLASS] != our_class) {
    rt_fail(err, "the ELF header names a class other than this runtime's");
    return false;
  }
  ElfW(Ehdr) h;
  if (!read_at(fd, &h, sizeof h, 0)) {
    rt_fail(err, "the ELF header is cut short");
    return false;
  }
  *end = (uint64_t)h.e_shoff + (uint64_t)h.e_shentsize * h.e_shnum;
  return true;
}

// The CRC-32 of `size` bytes of the file from `at`; false when they cannot
// all be read.
static bool file_crc32(int fd, uint64_t at, uint64_t size, uint32_t *crc) {
  // A small buffer on the stack: at launch, each fresh page of a larger one
  // costs a page fault, which (measured) outweighs the extra reads.
  char buf[16 * 1024];
  uint32_t sum = libdeflate_crc32(0, NULL, 0);
  while (size > 0) {
    const size_t want = size < sizeof buf ? (size_t)size : sizeof buf;
    const ssize_t n = pread(fd, buf, want, (off_t)at);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // shorter than it was a moment ago
    if (n <= 0) return false;
    sum = libdeflate_crc32(sum, buf, (size_t)n);
    at += (uint64_t)n;
    size -= (uint64_t)n;
  }
  *crc = sum;
  return true;
}

// Compares the payload with the seal taken when it was packed, before
// squashfuse reads any of it: squashfuse trusts what it reads, so a cut or
// damaged download must never reach it.
//
// What the seal guarantees, and what not: it catches a download that was
// cut short or damaged on the way or on disk. It is a checksum, not a
// secret: whoever crafts a payload can seal it correctly, and such a
// payload reaches squashfuse as it is. That case is the release signature's:
// the self-update installs nothing whose minisign signature does not verify,
// and a file from elsewhere is trusted only as far as its source is.
// `used` is the image's length as its superblock gives it.
static bool check_seal(const rt_image *img, uint64_t available, uint64_t used, rt_err *err) {
  unsigned char seal[SEAL_SIZE];
  for (size_t i = 0; i < SEAL_SIZE; ++i) seal[i] = payload_seal[i];
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | seal[i];
  const uint32_t sealed =
      (uint32_t)seal[8] | (uint32_t)seal[9] << 8 | (uint32_t)seal[10] << 16 | (uint32_t)seal[11] << 24;
  if (size == 0) {
    rt_fail(err, "its runtime carries no checksum of the contents, so they cannot be checked");
    return false;
  }
  if (size > available) {
    rt_fail(err, "the file is cut short: its contents need %llu bytes after the runtime, only %llu are there",
            (unsigned long long)size, (unsigned long long)available);
    return false;
  }
  uint32_t crc = 0;
  if (!file_crc32(img->fd, img->offset, size, &crc)) {
    rt_fail(err, "its contents cannot be read: %s", strerror(errno));
    return false;
  }
  if (crc != sealed || used > size) {
    rt_fail(err, "its contents differ from those it was packed with (the checksum does not match)");
    return false;
  }
  return true;
}

// squashfuse trusts the superblock; we check it first, so a cut or damaged
// file is reported in words instead of being read out of bounds.
static bool check_superblock(const struct squashfs_super_block *sb, uint64_t available, rt_err *err) {
  if (le32toh(sb->s_magic) != SQUASHFS_MAGIC) {
    rt_fail(err, "no squashfs image follows the runtime (the hsqs signature is missing)");
    return false;
  }
  if (le16toh(sb->s_major) != 4) {
    rt_fail(err, "the squashfs image has version %u, only version 4 is supported", le16toh(sb->s_major));
    return false;
  }
  const uint32_t block_size = le32toh(sb->block_size);
  const uint16_t block_log = le16toh(sb->block_log);
  if (block_size < 4096 || block_size > SQUASHFS_FILE_MAX_SIZE || block_log > SQUASHFS_FILE_MAX_LOG ||
      (UINT32_C(1) << block_log) != block_size) {
    rt_fail(err, "the squashfs superblock is damaged (block size %u)", block_size);
    return false;
  }
  const uint16_t compression = le16toh(sb->compression);
  if (compression < ZLIB_COMPRESSION || compression > ZSTD_COMPRESSION) {
    rt_fail(err, "the squashfs superblock is damaged (compression %u)", compression);
    return false;
  }
  const uint64_t used = le64toh(sb->bytes_used);
  if (used > available) {
    rt_fail(err, "the file is cut short: its squashfs image needs %llu bytes after the runtime, only %llu are there",
            (unsigned long long)used, (unsigned long long)available);
    return false;
  }
  const uint64_t required[] = {le64toh(sb->inode_table_start), le64toh(sb->directory_table_start),
                               le64toh(sb->id_table_start)};
  const uint64_t optional[] = {le64toh(sb->fragment_table_start), le64toh(sb->lookup_table_start),
                               le64toh(sb->xattr_id_table_start)};
  for (size_t i = 0; i < sizeof required / sizeof required[0]; ++i) {
    if (required[i] < sizeof *sb || required[i] >= used) {
      rt_fail(err, "the squashfs superblock is damaged (a table lies outside the image)");
      return false;
    }
  }
  for (size_t i = 0; i < sizeof optional / sizeof optional[0]; ++i) {
    if (optional[i] != (uint64_t)SQUASHFS_INVALID_BLK && (optional[i] < sizeof *sb || optional[i] >= used)) {
      rt_fail(err, "the squashfs superblock is damaged (a table lies outside the image)");
      return false;
    }
  }
  // The inode table comes first, the directory table right after it, and
  // every other table behind both: a directory table read from elsewhere
  // would be decoded from file data.
  const uint64_t inodes = required[0], folders = required[1], ids = required[2];
  bool ordered = inodes < folders && folders < ids;
  for (size_t i = 0; i < sizeof optional / sizeof optional[0]; ++i) {
    ordered = ordered && (optional[i] == (uint64_t)SQUASHFS_INVALID_BLK || optional[i] > folders);
  }
  if (!ordered) {
    rt_fail(err, "the squashfs superblock is damaged (its tables are out of order)");
    return false;
  }
  return true;
}

static const char *sqfs_problem(sqfs_err e) {
  switch (e) {
    case SQFS_BADFORMAT: return "the squashfs image has an unknown format";
    case SQFS_BADVERSION: return "the squashfs image has an unsupported version";
    case SQFS_BADCOMP: return "the squashfs image uses a compression this runtime cannot read";
    case SQFS_UNSUP: return "the squashfs image uses a feature this runtime cannot read";
    default: return "the squashfs tables cannot be read";
  }
}

// squashfuse reads an inode at the offset its id gives inside a metadata
// block without comparing the offset with the block's length; for the root
// inode, which comes from the superblock, we compare first.
static bool root_inode_in_bounds(sqfs *fs) {
  const sqfs_inode_id root = sqfs_inode_root(fs);
  const uint64_t block = root >> 16;
  const size_t at = (size_t)(root & 0xffff);
  if (block >= fs->sb.directory_table_start - fs->sb.inode_table_start) return false;
  sqfs_off_t pos = (sqfs_off_t)(fs->sb.inode_table_start + block);
  sqfs_block *md = NULL;
  return sqfs_md_cache(fs, &pos, &md) == SQFS_OK && at < md->size;
}

bool image_self(rt_image *img, rt_err *err) {
  memset(img, 0, sizeof *img);
  // The file we run from, opened once: if the AppImage is replaced on disk
  // while it runs (an update), we keep reading the one we started from.
  img->fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  char link[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", link, PATH_MAX);
  if (img->fd < 0 || n <= 0) {
    rt_fail(err, "cannot open the AppImage file: %s", strerror(errno));
    return false;
  }
  link[n] = '\0';
  img->path = strdup(link);
  return img->path != NULL;
}

bool image_locate(rt_image *img, rt_err *err) {
  return elf_end(img->fd, &img->offset, err);
}

bool image_check(rt_image *img, rt_err *err) {
  struct stat st;
  if (fstat(img->fd, &st) != 0) {
    rt_fail(err, "the AppImage file cannot be read: %s", strerror(errno));
    return false;
  }
  if (!image_locate(img, err)) return false;
  if (img->offset >= (uint64_t)st.st_size) {
    rt_fail(err, "no squashfs image follows the runtime");
    return false;
  }
  const uint64_t available = (uint64_t)st.st_size - img->offset;
  struct squashfs_super_block sb;
  if (available < sizeof sb || !read_at(img->fd, &sb, sizeof sb, img->offset)) {
    rt_fail(err, "the file is cut short: the squashfs superblock is incomplete");
    return false;
  }
  if (!check_superblock(&sb, available, err)) return false;
  if (!check_seal(img, available, le64toh(sb.bytes_used), err)) return false;

  const sqfs_err e = sqfs_init(&img->ll.fs, img->fd, (size_t)img->offset);
  if (e != SQFS_OK) {
    rt_fail(err, "%s", sqfs_problem(e));
    return false;
  }
  sqfs_inode root;
  if (!root_inode_in_bounds(&img->ll.fs) ||
      sqfs_inode_get(&img->ll.fs, &root, sqfs_inode_root(&img->ll.fs)) != SQFS_OK ||
      !S_ISDIR(sqfs_mode(root.base.inode_type))) {
    rt_fail(err, "the root folder of the squashfs image cannot be read");
    return false;
  }
  return true;
}

bool image_has_apprun(rt_image *img, rt_err *err) {
  sqfs_inode inode;
  bool found = false;
  if (sqfs_inode_get(&img->ll.fs, &inode, sqfs_inode_root(&img->ll.fs)) != SQFS_OK ||
      sqfs_lookup_path(&img->ll.fs, &inode, "AppRun", &found) != SQFS_OK) {
    rt_fail(err, "the squashfs folders cannot be read");
    return false;
  }
  if (!found) {
    rt_fail(err, "the image holds no AppRun");
    return false;
  }
  return true;
}
