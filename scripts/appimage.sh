#!/usr/bin/env bash
# Builds the release AppImage, dist/Stridewell-<version>-x86_64.AppImage.
#
#   bash scripts/appimage.sh [--key MINISIGN_SECRET_KEY [--notes TEXT] [--url-base URL]]
#
# With a minisign secret key it also writes the signature (.minisig) and the
# release description for the download server (dist/latest.json), whose
# download address is URL/<file name>; URL defaults to the release
# configuration's download server followed by /app. The key must be the
# secret half of the update key the build trusts (desktop/config/release.pub
# unless SWL_UPDATE_PUBKEY says otherwise); any other is refused.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "appimage.sh: $*" >&2
  exit 1
}

key="" notes="" url_base=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "unknown argument or missing value: $1"
  case "$1" in
    --key) key=$2 ;;
    --notes) notes=$2 ;;
    --url-base) url_base=$2 ;;
    *) fail "unknown argument: $1" ;;
  esac
  shift 2
done
if [ -n "$key" ] && [ ! -f "$key" ]; then fail "the minisign secret key $key is missing"; fi

bash scripts/deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSWL_TESTING=OFF >/dev/null
cmake --build build-release -j"$(nproc)"

program=build-release/desktop/stridewell
if [ ! -x "$program" ]; then
  fail "the desktop program ($program) is not built by this tree yet, so there is nothing to pack into an AppImage"
fi

release_value() {
  sed -n "s/^$1=//p" build-release/packaging/appimage/release.txt
}
version="$(release_value version)"
args=(--program "$program" --runtime build-release/packaging/appimage/runtime
  --apprun build-release/packaging/appimage/apprun --version "$version" --out dist)
if [ -n "$key" ]; then
  args+=(--key "$key" --update-key "$(release_value update_key)" --notes "$notes"
    --url-base "${url_base:-$(release_value download_server)/app}")
fi
bash packaging/appimage/make_appimage.sh "${args[@]}"
