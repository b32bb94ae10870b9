#!/usr/bin/env bash
# Packs a test build's program into the AppImages that the end-to-end tests
# and the launch benchmark run, with the release packing step itself:
#
#   OUT/stridewell                              the program without its debug
#                                               information, as both images carry it
#                                               (there with a run path to their libraries)
#   OUT/current/Stridewell-V-x86_64.AppImage    that program
#   OUT/newer/Stridewell-N-x86_64.AppImage      the same program reporting version N,
#   OUT/newer/...AppImage.minisig, latest.json  signed, with its release description
#
#   test_appimages.sh PROGRAM RUNTIME APPRUN VERSION NEWER SECRET_KEY UPDATE_KEY URL_BASE OUT
#
# UPDATE_KEY is the Base64 of the public-key file the program trusts; the
# secret key must be its pair.
#
# The newer build is the same executable with its version text V replaced by
# N wherever it holds it (N has V's length, so nothing moves): an update can
# be published and installed without a second build of the program, and the
# new instance still shows by its version that it is the one that runs.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"

fail() {
  echo "test_appimages.sh: $*" >&2
  exit 1
}

[ $# -eq 9 ] || fail "usage: test_appimages.sh PROGRAM RUNTIME APPRUN VERSION NEWER SECRET_KEY UPDATE_KEY URL_BASE OUT"
program=$1 runtime=$2 apprun=$3 version=$4 newer=$5 key=$6 update_key=$7 url_base=$8 out=$9
[ "${#newer}" -eq "${#version}" ] || fail "the newer version $newer must be as long as $version"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Debug information is of no use inside an image and only makes it slower to
# pack, to serve from the fake server and to read through the mount.
objcopy --strip-debug "$program" "$scratch/stridewell"

# Every occurrence of the version text, byte for byte (C locale: the
# executable is no text).
pattern="${version//./\\.}"
LC_ALL=C sed "s/$pattern/$newer/g" "$scratch/stridewell" >"$scratch/stridewell-newer"
chmod 0755 "$scratch/stridewell-newer"
if cmp -s "$scratch/stridewell" "$scratch/stridewell-newer"; then
  fail "the program holds no version text $version to replace"
fi

bash "$here/../make_appimage.sh" --program "$scratch/stridewell" --runtime "$runtime" --apprun "$apprun" \
  --version "$version" --out "$out/current" >/dev/null
bash "$here/../make_appimage.sh" --program "$scratch/stridewell-newer" --runtime "$runtime" --apprun "$apprun" \
  --version "$newer" --key "$key" --update-key "$update_key" --url-base "$url_base" --out "$out/newer" >/dev/null
mv -f "$scratch/stridewell" "$out/stridewell"
