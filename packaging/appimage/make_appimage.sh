#!/usr/bin/env bash
# Packs a built program into an AppImage. Given a minisign secret key, it also
# signs the AppImage and writes the release description that the program's
# self-updater reads from the download server (latest.json).
#
#   make_appimage.sh --program FILE --runtime FILE --version X.Y.Z --out DIR
#                    [--key SECRET_KEY --update-key BASE64 --url-base URL [--notes TEXT]]
#
# --update-key is the Base64 of the public-key file that the packed program
# trusts (its build's SWL_UPDATE_PUBKEY): a secret key of another pair would
# sign a release that every installed copy refuses, so it is refused here.
# The signature's trusted comment names the file, which the program checks
# against the version the release description gives.
#
# Everything is made in a scratch folder first and moved into DIR at the end,
# so a failed run leaves DIR as it was.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
icons="$here/../../desktop/icons"

fail() {
  echo "make_appimage.sh: $*" >&2
  exit 1
}

program="" runtime="" version="" out="" key="" update_key="" url_base="" notes=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "unknown argument or missing value: $1"
  case "$1" in
    --program) program=$2 ;;
    --runtime) runtime=$2 ;;
    --version) version=$2 ;;
    --out) out=$2 ;;
    --key) key=$2 ;;
    --update-key) update_key=$2 ;;
    --url-base) url_base=$2 ;;
    --notes) notes=$2 ;;
    *) fail "unknown argument: $1" ;;
  esac
  shift 2
done
[ -n "$program" ] && [ -n "$runtime" ] && [ -n "$version" ] && [ -n "$out" ] ||
  fail "--program, --runtime, --version and --out are required"
[ -f "$program" ] && [ -x "$program" ] || fail "the program $program is missing or not executable"
[ -f "$runtime" ] || fail "the AppImage runtime $runtime is missing"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the version must read like 1.2.3, not '$version'"
if [ -n "$key" ]; then
  [ -f "$key" ] || fail "the minisign secret key $key is missing"
  [ -n "$url_base" ] || fail "--url-base is required with --key: the release description names the download address"
  [ -n "$update_key" ] || fail "--update-key is required with --key: the key the program trusts"
fi
# Line breaks and tabs in the notes are written as JSON escapes; other
# control characters are refused rather than guessed at.
if [[ "$notes" =~ [$'\x01'-$'\x08'$'\x0b'$'\x0c'$'\x0e'-$'\x1f'] ]]; then
  fail "the release notes hold a control character"
fi
command -v mksquashfs >/dev/null || fail "mksquashfs is missing (Debian package squashfs-tools)"

# A JSON string: quotes, backslashes, line breaks and tabs escaped (the
# notes were checked for other control characters above).
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

name="Stridewell-$version-x86_64.AppImage"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The secret key must be the half of the key the program trusts, checked
# before anything is packed. minisign recreates a secret key's public half.
if [ -n "$key" ]; then
  key_line() { grep -v '^untrusted comment:' | tr -d '\r' | sed '/^$/d' | tail -n 1; }
  printf '%s' "$update_key" | base64 -d >"$scratch/trusted.pub" 2>/dev/null ||
    fail "--update-key isn't the Base64 of a minisign public-key file"
  trusted="$(key_line <"$scratch/trusted.pub" || true)"
  [ -n "$trusted" ] || fail "--update-key isn't the Base64 of a minisign public-key file"
  minisign -R -s "$key" -p "$scratch/signing.pub" || fail "minisign could not read the secret key $key"
  if [ "$(key_line <"$scratch/signing.pub" || true)" != "$trusted" ]; then
    fail "the secret key $key isn't the update key the program trusts; every installed copy would refuse this release"
  fi
fi

# The AppDir: the program (GTK and WebKitGTK come from the user's system),
# AppRun leading to it, the desktop entry and its icon.
appdir="$scratch/AppDir"
mkdir -p "$appdir/usr/bin"
install -m 0755 "$program" "$appdir/usr/bin/stridewell"
ln -s usr/bin/stridewell "$appdir/AppRun"
install -m 0644 "$here/stridewell.desktop" "$appdir/stridewell.desktop"
install -m 0644 "$icons/128x128.png" "$appdir/stridewell.png"
ln -s stridewell.png "$appdir/.DirIcon"

mksquashfs "$appdir" "$scratch/payload.squashfs" -comp zstd -noappend -all-root -no-xattrs -no-progress -quiet \
  >/dev/null || fail "mksquashfs failed"

# The payload's seal: the runtime is sealed with the payload's length and
# CRC-32 and checks the payload against them before it reads any of it, so a
# cut or damaged download ends with a message (seal_image.sh joins the two).
bash "$here/seal_image.sh" "$runtime" "$scratch/payload.squashfs" "$scratch/$name" ||
  fail "the runtime could not be sealed for the payload"

chmod 0755 "$scratch/$name"
made=("$name")

if [ -n "$key" ]; then
  minisign -S -s "$key" -m "$scratch/$name" -x "$scratch/$name.minisig" -t "timestamp:$(date +%s)"$'\t'"file:$name" ||
    fail "minisign could not sign $name"
  {
    printf '{\n'
    printf '  "version": %s,\n' "$(json_string "$version")"
    printf '  "notes": %s,\n' "$(json_string "$notes")"
    printf '  "pub_date": %s,\n' "$(json_string "$(date -u +%Y-%m-%dT%H:%M:%SZ)")"
    printf '  "platforms": {\n'
    printf '    "linux-x86_64": {\n'
    printf '      "url": %s,\n' "$(json_string "${url_base%/}/$name")"
    printf '      "signature": %s\n' "$(json_string "$(base64 -w0 "$scratch/$name.minisig")")"
    printf '    }\n'
    printf '  }\n'
    printf '}\n'
  } >"$scratch/latest.json"
  made+=("$name.minisig" latest.json)
fi

mkdir -p "$out"
for f in "${made[@]}"; do
  mv -f "$scratch/$f" "$out/$f"
  echo "$out/$f"
done
