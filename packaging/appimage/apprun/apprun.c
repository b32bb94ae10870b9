// AppRun: the AppImage's entry point inside its folder. The program takes
// GTK 3 and WebKitGTK 4.1 from the system; when one of them is missing the
// dynamic loader would stop it before main with "cannot open shared object
// file", which tells a player nothing. So AppRun first looks, the way the
// loader does, whether the system has them, names the packages to install
// when it does not, and otherwise becomes usr/bin/stridewell with its
// arguments and environment untouched (the program's /proc/self/exe stays
// inside the AppImage's folder).
//
// It looks and does not load: loading WebKitGTK here would cost about as
// much as the program's own start. A look that cannot decide (no readable
// loader cache) lets the program start, so the loader has the last word.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Exit status when the program cannot be started, as the loader's own.
enum { CANNOT_RUN = 127 };

// How each family of distributions installs a package.
static const struct {
  const char *names;
  const char *install;
} families[] = {
    {"Debian, Ubuntu", "sudo apt install"},
    {"Fedora", "sudo dnf install"},
    {"Arch", "sudo pacman -S"},
};
enum { FAMILIES = sizeof families / sizeof families[0] };

// What the system must provide, with the package that holds it in each
// family. Ubuntu 24.04 renamed libgtk-3-0 to libgtk-3-0t64, which apt still
// installs by the old name.
typedef struct {
  const char *name;               // as the player knows it
  const char *soname;             // as the program's dynamic section needs it
  const char *package[FAMILIES];  // in the order of `families`
} requirement;

static const requirement requirements[] = {
    {"GTK 3", "libgtk-3.so.0", {"libgtk-3-0", "gtk3", "gtk3"}},
    {"WebKitGTK 4.1", "libwebkit2gtk-4.1.so.0", {"libwebkit2gtk-4.1-0", "webkit2gtk4.1", "webkit2gtk-4.1"}},
};
enum { REQUIREMENTS = sizeof requirements / sizeof requirements[0] };

// Folders the x86-64 loader searches when its cache does not name a
// library: the upstream ones, Debian's multiarch ones, and Arch's.
static const char *const default_dirs[] = {
    "/lib64", "/usr/lib64", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib",
};

// A 64-bit x86 ELF shared object, as the loader would accept for us; a
// 32-bit copy in a multilib folder does not count.
static bool usable_library(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr h;
  const bool whole = read(fd, &h, sizeof h) == (ssize_t)sizeof h;
  close(fd);
  return whole && memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == ELFCLASS64 &&
         h.e_machine == EM_X86_64;
}

static bool in_dir(const char *dir, size_t dir_len, const char *soname) {
  char path[PATH_MAX];
  if (dir_len == 0) dir = ".", dir_len = 1;  // an empty element is the current folder
  const int n = snprintf(path, sizeof path, "%.*s/%s", (int)dir_len, dir, soname);
  return n > 0 && (size_t)n < sizeof path && usable_library(path);
}

// LD_LIBRARY_PATH, whose elements the loader splits at ':' and ';'.
static bool in_library_path(const char *soname) {
  const char *list = getenv("LD_LIBRARY_PATH");
  if (!list || !*list) return false;
  for (const char *p = list;;) {
    const size_t len = strcspn(p, ":;");
    if (in_dir(p, len, soname)) return true;
    if (!p[len]) return false;
    p += len + 1;
  }
}

// The loader's cache, /etc/ld.so.cache, in the format glibc has written
// since 2.32 (and read since long before): a 48-byte header that starts with
// the magic below and holds the entry count at byte 20, then entries of 24
// bytes (flags, offset of the name, offset of the path, ...), the offsets
// counted from the start of the file.
static const char cache_magic[] = "glibc-ld.so.cache1.1";
enum { CACHE_HEADER = 48, CACHE_ENTRY = 24, CACHE_COUNT_AT = 20 };
// An entry for a 64-bit x86 library: ELF with libc6, and the x86-64 tag.
enum { CACHE_X86_64 = 0x0303 };

typedef struct {
  const unsigned char *data;
  size_t size;
  uint32_t entries;
} loader_cache;

// False when the cache is missing or in a format we do not know.
static bool cache_open(loader_cache *c) {
  int fd = open("/etc/ld.so.cache", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  void *map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size >= CACHE_HEADER)
    map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  c->data = map;
  c->size = (size_t)st.st_size;
  memcpy(&c->entries, c->data + CACHE_COUNT_AT, sizeof c->entries);
  if (memcmp(c->data, cache_magic, sizeof cache_magic - 1) != 0 ||
      c->entries > (c->size - CACHE_HEADER) / CACHE_ENTRY) {
    munmap(map, c->size);
    return false;
  }
  return true;
}

// The NUL-terminated text at `offset`, or NULL when it leaves the file.
static const char *cache_text(const loader_cache *c, uint32_t offset) {
  if (offset >= c->size || !memchr(c->data + offset, '\0', c->size - offset)) return NULL;
  return (const char *)c->data + offset;
}

static bool in_cache(const loader_cache *c, const char *soname) {
  for (uint32_t i = 0; i < c->entries; ++i) {
    const unsigned char *e = c->data + CACHE_HEADER + (size_t)i * CACHE_ENTRY;
    int32_t flags;
    uint32_t key, value;
    memcpy(&flags, e, 4);
    memcpy(&key, e + 4, 4);
    memcpy(&value, e + 8, 4);
    if (flags != CACHE_X86_64) continue;
    const char *name = cache_text(c, key);
    const char *path = cache_text(c, value);
    // The cache may be older than the last removal: the file must be there.
    if (name && path && strcmp(name, soname) == 0 && usable_library(path)) return true;
  }
  return false;
}

static bool in_default_dirs(const char *soname) {
  for (size_t i = 0; i < sizeof default_dirs / sizeof default_dirs[0]; ++i)
    if (in_dir(default_dirs[i], strlen(default_dirs[i]), soname)) return true;
  return false;
}

// Writes the message for the missing requirements (flags in `missing`) as
// one sentence and one line per family of distributions.
static void say_missing(const bool missing[REQUIREMENTS]) {
  const requirement *which[REQUIREMENTS];
  size_t count = 0;
  for (size_t i = 0; i < REQUIREMENTS; ++i)
    if (missing[i]) which[count++] = &requirements[i];

  fprintf(stderr, "Stridewell cannot start: it needs ");
  for (size_t i = 0; i < count; ++i)
    fprintf(stderr, "%s%s", i == 0 ? "" : (i + 1 == count ? " and " : ", "), which[i]->name);
  fprintf(stderr, " from the system, and %s not installed. Install %s, then start Stridewell again:\n",
          count == 1 ? "it is" : "they are", count == 1 ? "it" : "them");
  for (size_t f = 0; f < FAMILIES; ++f) {
    fprintf(stderr, "  %s:%*s%s", families[f].names, (int)(16 - strlen(families[f].names)), "", families[f].install);
    for (size_t i = 0; i < count; ++i) fprintf(stderr, " %s", which[i]->package[f]);
    fprintf(stderr, "\n");
  }
}

// The program beside us: <our folder>/usr/bin/stridewell.
static bool program_path(char *out, size_t size) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  char *slash = strrchr(self, '/');
  if (!slash) return false;
  *slash = '\0';
  const int len = snprintf(out, size, "%s/usr/bin/stridewell", self);
  if (len < 0 || (size_t)len >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

int main(int argc, char **argv) {
  (void)argc;
  loader_cache cache;
  if (cache_open(&cache)) {
    bool missing[REQUIREMENTS] = {false};
    bool any = false;
    for (size_t i = 0; i < REQUIREMENTS; ++i) {
      const char *soname = requirements[i].soname;
      missing[i] = !in_library_path(soname) && !in_cache(&cache, soname) && !in_default_dirs(soname);
      any = any || missing[i];
    }
    munmap((void *)cache.data, cache.size);
    if (any) {
      say_missing(missing);
      return CANNOT_RUN;
    }
  }

  char program[PATH_MAX];
  if (!program_path(program, sizeof program)) {
    fprintf(stderr, "Stridewell cannot start: AppRun cannot find its own folder: %s\n", strerror(errno));
    return CANNOT_RUN;
  }
  execv(program, argv);
  fprintf(stderr, "Stridewell cannot start: %s: %s\n", program, strerror(errno));
  return CANNOT_RUN;
}
