// Entry point: picks how to make the image's folder available, then becomes
// its AppRun (same process, so the program's exit status and signals are the
// AppImage's own).
#include "runtime.h"

#include <errno.h>
#include <limits.h>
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
  return run_apprun(img, dir, argv0, argc, args);
}

static int mount_and_run(rt_image *img, const char *argv0, int argc, char **args) {
  char *mountpoint = folder_for_apprun(img, ".mount_XXXXXX");
  if (!mountpoint) return CANNOT_RUN;
  rt_err err;
  if (!mount_image(img, mountpoint, &err)) {
    rmdir(mountpoint);
    fprintf(stderr,
            "%s: cannot mount the AppImage with FUSE: %s.\n"
            "To run it without FUSE, start it with --appimage-extract-and-run (or with "
            "APPIMAGE_EXTRACT_AND_RUN=1 set), which unpacks it to a temporary folder first; "
            "--appimage-extract unpacks it to squashfs-root in the current folder.\n",
            file_name(img->path), err.text);
    return CANNOT_RUN;
  }
  return run_apprun(img, mountpoint, argv0, argc, args);
}

int main(int argc, char **argv) {
  const char *argv0 = argc > 0 ? argv[0] : "";
  rt_image img;
  rt_err err;
  if (!image_self(&img, &err)) {
    fprintf(stderr, "%s: %s\n", argv0, err.text);
    return CANNOT_RUN;
  }
  const char *option = argc > 1 ? argv[1] : "";
  const bool extract = strcmp(option, "--appimage-extract") == 0;
  const bool explicit_run = strcmp(option, "--appimage-extract-and-run") == 0;
  if (!extract && !explicit_run && strncmp(option, "--appimage-", 11) == 0) {
    fprintf(stderr,
            "%s: unknown option %s (the AppImage's own options are --appimage-extract and "
            "--appimage-extract-and-run)\n",
            file_name(img.path), option);
    return 1;
  }
  if (extract && argc > 2) {
    fprintf(stderr, "%s: --appimage-extract takes no further arguments\n", file_name(img.path));
    return 1;
  }

  if (!image_check(&img, &err)) {
    say_damaged(&img, &err);
    return extract ? 1 : CANNOT_RUN;
  }
  if (extract) return extract_here(&img);
  if (explicit_run) return extract_and_run(&img, argv0, argc - 2, argv + 2);
  const char *by_env = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (by_env && strcmp(by_env, "1") == 0) return extract_and_run(&img, argv0, argc - 1, argv + 1);
  return mount_and_run(&img, argv0, argc - 1, argv + 1);
}
