// Entry point: picks how to make the image's folder available, then becomes
// its AppRun (same process, so the program's exit status and signals are the
// AppImage's own).
#include "runtime.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Space that tools may later fill with update information and a signature;
// this build carries neither, so both stay zero-filled.
__attribute__((section(".upd_info"), used)) static const char update_info[1024] = {0};
__attribute__((section(".sha256_sig"), used)) static const char signature[1024] = {0};

// Exit status when the runtime itself cannot start the program.
enum { CANNOT_RUN = 127 };

static const char *file_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void say_damaged(const rt_image *img, const rt_err *err) {
  fprintf(stderr, "%s: this AppImage is damaged or incomplete: %s. Download it again.\n", file_name(img->path),
          err->text);
}

// The folder for mounts and extracted copies: TMPDIR when it names an
// existing folder, otherwise /tmp; resolved, because the keeper compares
// the paths /proc shows against it.
static char *temp_folder(const char *pattern) {
  const char *base = getenv("TMPDIR");
  struct stat st;
  if (!base || base[0] != '/' || stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) base = "/tmp";
  char real[PATH_MAX];
  if (!realpath(base, real)) return NULL;
  char *path = NULL;
  if (asprintf(&path, "%s/%s", real, pattern) < 0) return NULL;
  if (!mkdtemp(path)) {
    free(path);
    return NULL;
  }
  return path;
}

static int run_apprun(const rt_image *img, const char *appdir, const char *argv0, int argc, char **args) {
  char *apprun = NULL;
  if (asprintf(&apprun, "%s/AppRun", appdir) < 0) return CANNOT_RUN;
  setenv("APPIMAGE", img->path, 1);
  setenv("APPDIR", appdir, 1);
  setenv("ARGV0", argv0, 1);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);

  char **av = calloc((size_t)argc + 2, sizeof *av);
  if (!av) return CANNOT_RUN;
  av[0] = apprun;
  for (int i = 0; i < argc; ++i) av[i + 1] = args[i];
  execv(apprun, av);
  if (errno == EIO) {
    // The kernel could not read AppRun from the image: its data is damaged.
    rt_err err;
    rt_fail(&err, "its AppRun cannot be read");
    say_damaged(img, &err);
  } else {
    fprintf(stderr, "%s: cannot start its AppRun: %s\n", file_name(img->path), strerror(errno));
  }
  return CANNOT_RUN;
}

static int extract_here(rt_image *img) {
  rt_err err;
  if (!extract_all(&img->ll.fs, "squashfs-root", &err)) {
    fprintf(stderr, "%s: cannot extract: %s\n", file_name(img->path), err.text);
    return 1;
  }
  return 0;
}

// The folder that will be APPDIR, once the image is known to hold an AppRun;
// NULL after saying what is wrong.
static char *folder_for_apprun(rt_image *img, const char *pattern) {
  rt_err err;
  if (!image_has_apprun(img, &err)) {
    say_damaged(img, &err);
    return NULL;
  }
  char *dir = temp_folder(pattern);
  if (!dir) fprintf(stderr, "%s: cannot create a temporary folder: %s\n", file_name(img->path), strerror(errno));
  return dir;
}

static int extract_and_run(rt_image *img, const char *argv0, int argc, char **args) {
  char *dir = folder_for_apprun(img, "appimage_extracted_XXXXXX");
  if (!dir) return CANNOT_RUN;
  rt_err err;
  if (!extract_all(&img->ll.fs, dir, &err)) {
    remove_tree(dir);
    fprintf(stderr, "%s: cannot extract: %s\n", file_name(img->path), err.text);
    return CANNOT_RUN;
  }
  if (!keep_extracted(dir, &err)) {
    remove_tree(dir);
    fprintf(stderr, "%s: %s\n", file_name(img->path), err.text);
    return CANNOT_RUN;
  }
  // Whether by the option or by the variable, the program learns the mode
  // through the variable, so that the AppImage it starts again (a restart
  // into an update) runs without FUSE too: started with the option on a
  // system without FUSE, a plain start would fail.
  setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
  return run_apprun(img, dir, argv0, argc, args);
}

static void say_cannot_mount(const rt_image *img, const rt_err *err) {
  fprintf(stderr,
          "%s: cannot mount the AppImage with FUSE: %s.\n"
          "FUSE 3 comes with the package fuse3: \"sudo apt install fuse3\" on Debian and Ubuntu, "
          "\"sudo dnf install fuse3\" on Fedora, \"sudo pacman -S fuse3\" on Arch.\n"
          "To run it without FUSE, start it with --appimage-extract-and-run (or with "
          "APPIMAGE_EXTRACT_AND_RUN=1 set), which unpacks it to a temporary folder first; "
          "--appimage-extract unpacks it to squashfs-root in the current folder.\n",
          file_name(img->path), err->text);
}

static int mount_and_run(rt_image *img, const char *argv0, int argc, char **args) {
  char *mountpoint = folder_for_apprun(img, ".mount_XXXXXX");
  if (!mountpoint) return CANNOT_RUN;
  rt_err err;
  if (!mount_image(img, mountpoint, &err)) {
    rmdir(mountpoint);
    say_cannot_mount(img, &err);
    return CANNOT_RUN;
  }
  return run_apprun(img, mountpoint, argv0, argc, args);
}

// Mounts the image, prints the mount point and waits until interrupted. The
// keeper unmounts once this process has ended and nothing uses the mount.
static int mount_until_interrupted(rt_image *img) {
  char *mountpoint = temp_folder(".mount_XXXXXX");
  if (!mountpoint) {
    fprintf(stderr, "%s: cannot create a temporary folder: %s\n", file_name(img->path), strerror(errno));
    return 1;
  }
  rt_err err;
  if (!mount_image(img, mountpoint, &err)) {
    rmdir(mountpoint);
    say_cannot_mount(img, &err);
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, NULL);
  printf("%s\n", mountpoint);
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

// The runtime's own options: only as the first argument, and each alone.
typedef enum {
  MODE_RUN,
  MODE_EXTRACT,
  MODE_EXTRACT_AND_RUN,
  MODE_MOUNT,
  MODE_OFFSET,
  MODE_VERSION,
  MODE_HELP,
} rt_mode;

static const struct {
  const char *name;
  rt_mode mode;
  const char *help;
} options[] = {
    {"--appimage-extract", MODE_EXTRACT, "unpack the contents to squashfs-root in the current folder"},
    {"--appimage-extract-and-run", MODE_EXTRACT_AND_RUN,
     "unpack the contents to a temporary folder and start the program from there with the arguments that "
     "follow, without FUSE (as APPIMAGE_EXTRACT_AND_RUN=1 in the environment does)"},
    {"--appimage-mount", MODE_MOUNT, "mount the contents, print the mount point and wait until interrupted"},
    {"--appimage-offset", MODE_OFFSET, "print the offset in bytes at which the contents start in the file"},
    {"--appimage-version", MODE_VERSION, "print the version of this runtime"},
    {"--appimage-help", MODE_HELP, "print this help"},
};

static void print_help(const char *name) {
  printf("Usage: %s [ARGUMENT...]\n"
         "       %s --appimage-OPTION\n"
         "Without an option of its own, the AppImage mounts its contents with FUSE and starts its program "
         "with the arguments given.\n\n"
         "Options:\n",
         name, name);
  for (size_t i = 0; i < sizeof options / sizeof options[0]; ++i) {
    printf("  %-28s %s\n", options[i].name, options[i].help);
  }
}

int main(int argc, char **argv) {
  const char *argv0 = argc > 0 ? argv[0] : "";
  rt_image img;
  rt_err err;
  if (!image_self(&img, &err)) {
    fprintf(stderr, "%s: %s\n", argv0, err.text);
    return CANNOT_RUN;
  }
  const char *name = file_name(img.path);
  const char *option = argc > 1 ? argv[1] : "";
  rt_mode mode = MODE_RUN;
  if (strncmp(option, "--appimage-", 11) == 0) {
    size_t i = 0;
    while (i < sizeof options / sizeof options[0] && strcmp(option, options[i].name) != 0) ++i;
    if (i == sizeof options / sizeof options[0]) {
      fprintf(stderr, "%s: unknown option %s (see --appimage-help for the AppImage's own options)\n", name, option);
      return 1;
    }
    mode = options[i].mode;
    if (mode != MODE_EXTRACT_AND_RUN && argc > 2) {
      fprintf(stderr, "%s: %s takes no further arguments\n", name, option);
      return 1;
    }
  } else {
    const char *by_env = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (by_env && strcmp(by_env, "1") == 0) mode = MODE_EXTRACT_AND_RUN;
  }

  switch (mode) {
    case MODE_HELP: print_help(name); return 0;
    case MODE_VERSION: printf("Stridewell AppImage runtime %s\n", SWL_RUNTIME_VERSION); return 0;
    case MODE_OFFSET:
      if (!image_locate(&img, &err)) {
        say_damaged(&img, &err);
        return 1;
      }
      printf("%llu\n", (unsigned long long)img.offset);
      return 0;
    default: break;
  }

  // When the program was to run, the runtime's failures end with 127 as a
  // shell's do for a program it cannot start; the options end with 1.
  const bool runs = mode == MODE_RUN || mode == MODE_EXTRACT_AND_RUN;
  if (!image_check(&img, &err)) {
    say_damaged(&img, &err);
    return runs ? CANNOT_RUN : 1;
  }
  switch (mode) {
    case MODE_EXTRACT: return extract_here(&img);
    case MODE_MOUNT: return mount_until_interrupted(&img);
    case MODE_EXTRACT_AND_RUN: {
      const int skip = strcmp(option, "--appimage-extract-and-run") == 0 ? 2 : 1;
      return extract_and_run(&img, argv0, argc - skip, argv + skip);
    }
    default: return mount_and_run(&img, argv0, argc - 1, argv + 1);
  }
}
