#!/usr/bin/env bash
# Packs a built program into an AppImage. Given a minisign secret key, it also
# signs the AppImage and writes the release description that the program's
# self-updater reads from the download server (latest.json).
#
#   make_appimage.sh --program FILE --runtime FILE --apprun FILE --version X.Y.Z --out DIR
#                    [--key SECRET_KEY --update-key BASE64 --url-base URL [--notes TEXT]]
#   make_appimage.sh --print-system-libraries
#
# --update-key is the Base64 of the public-key file that the packed program
# trusts (its build's SWL_UPDATE_PUBKEY): a secret key of another pair would
# sign a release that every installed copy refuses, so it is refused here.
# The signature's trusted comment names the file, which the program checks
# against the version the release description gives.
#
# The AppImage carries every library the program needs except those the
# system provides (system_libraries below, which --print-system-libraries
# prints for the tests that check a packed AppDir).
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

# ---- Libraries: what the system provides, and what we carry ----
# The libraries that come from the user's system, as patterns of sonames:
# those every desktop that has GTK 3 and WebKitGTK 4.1 holds under the same
# soname on Debian 12+, Ubuntu 22.04+, Fedora 39+ and Arch. Everything else
# the program needs (directly or through a library we carry) goes into
# usr/lib, found through $ORIGIN-relative run paths.
#
# One soname is loaded once per process: whichever copy the loader finds
# first serves every library that asks for it, ours and the system's alike.
# So a library that GTK, WebKitGTK or what they load also needs must not be
# carried, or the system's libraries would run on our copy (built for
# another distribution) and ours on theirs; it is listed here instead, and
# the system's copy is the only one. The packing below enforces this on the
# build machine: it refuses to carry a library that one of the system's
# libraries in the program's process needs, unless shared_but_carried names
# it with the reason our copy serves both. (Modules that system libraries
# load later by themselves, such as GIO's TLS backend, are beyond what it
# can see; the program leaves TLS to libcurl and OpenSSL.)
system_libraries=(
  # glibc: the loader and the C library must be the system's own (the
  # AppImage needs glibc 2.35 or newer, which the AppDir check holds it to).
  'ld-linux-x86-64.so.2' 'libc.so.6' 'libm.so.6' 'libdl.so.2' 'libpthread.so.0' 'librt.so.1'
  'libresolv.so.2' 'libutil.so.1' 'libanl.so.1' 'libnsl.so.1' 'libBrokenLocale.so.1'
  # The C++ runtime: WebKitGTK needs the system's, and one copy serves both
  # (the AppDir check holds the program to GCC 12's, which Ubuntu 22.04 has).
  'libstdc++.so.6' 'libgcc_s.so.1'
  # Graphics: the driver stack belongs to the machine.
  'libGL.so.*' 'libGLX.so.*' 'libGLdispatch.so.*' 'libOpenGL.so.*' 'libEGL.so.*' 'libgbm.so.*' 'libdrm.so.*'
  'libX11.so.*' 'libX11-xcb.so.*' 'libXi.so.*' 'libXext.so.*' 'libXrender.so.*' 'libXfixes.so.*' 'libXau.so.*'
  'libXdmcp.so.*' 'libxcb.so.*' 'libxcb-*.so.*' 'libwayland-*.so.*' 'libxkbcommon.so.*' 'libepoxy.so.*'
  # Fonts and text shaping: the desktop's configuration and fonts go with them.
  'libfontconfig.so.*' 'libfreetype.so.*' 'libharfbuzz.so.*' 'libfribidi.so.*'
  # GLib, GObject, GIO: every library below is built on the system's.
  'libglib-2.0.so.*' 'libgobject-2.0.so.*' 'libgio-2.0.so.*' 'libgmodule-2.0.so.*' 'libgthread-2.0.so.*'
  # The toolkit: GTK 3 with GDK, pango, cairo, gdk-pixbuf, atk.
  'libgtk-3.so.*' 'libgdk-3.so.*' 'libpango-1.0.so.*' 'libpangocairo-1.0.so.*' 'libpangoft2-1.0.so.*'
  'libcairo.so.*' 'libcairo-gobject.so.*' 'libgdk_pixbuf-2.0.so.*' 'libatk-1.0.so.*'
  # The web view: WebKitGTK 4.1, JavaScriptCore, libsoup 3.
  'libwebkit2gtk-4.1.so.*' 'libjavascriptcoregtk-4.1.so.*' 'libsoup-3.0.so.*'
  # What they bring, which the program or a library we carry needs too:
  # libsoup 3 needs zlib, brotli, libpsl (with libidn2) and GSSAPI; GLib
  # needs libffi; zstd comes with systemd's library and libtasn1 with GnuTLS
  # on every such desktop. Their ABIs are stable within these sonames.
  'libz.so.1' 'libzstd.so.1' 'libbrotlidec.so.1' 'libbrotlicommon.so.1' 'libpsl.so.5' 'libidn2.so.0'
  'libgssapi_krb5.so.2' 'libkrb5.so.3' 'libk5crypto.so.3' 'libkrb5support.so.0' 'libcom_err.so.2'
  'libkeyutils.so.1' 'libffi.so.8' 'libtasn1.so.6'
)

# Carried although this machine's system libraries need them too, each with
# the reason our copy also serves them.
shared_but_carried=(
  # Ubuntu 22.04's nghttp2 (1.43) lacks functions our libcurl binds at start;
  # nghttp2 has kept its ABI within this soname, and libsoup 3 uses only its
  # long-standing functions, so it runs on our newer copy.
  'libnghttp2.so.14'
  # Fedora names bzip2's library libbz2.so.1, so this name cannot be relied
  # on; where the system has it, it is the same bzip2 1.0.8.
  'libbz2.so.1.0'
  # Fedora 39+, Arch and Ubuntu 24.04 ship libunistring.so.5 only. Of what
  # we carry only GnuTLS needs it, for password and domain-name
  # normalisation, which the program never asks of it; where the system has
  # this soname (Debian 12, Ubuntu 22.04) it is the same libunistring 1.0.
  'libunistring.so.2'
)

if [ "${1:-}" = --print-system-libraries ]; then
  printf '%s\n' "${system_libraries[@]}"
  exit 0
fi

program="" runtime="" apprun="" version="" out="" key="" update_key="" url_base="" notes=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "unknown argument or missing value: $1"
  case "$1" in
    --program) program=$2 ;;
    --runtime) runtime=$2 ;;
    --apprun) apprun=$2 ;;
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
[ -n "$program" ] && [ -n "$runtime" ] && [ -n "$apprun" ] && [ -n "$version" ] && [ -n "$out" ] ||
  fail "--program, --runtime, --apprun, --version and --out are required"
[ -f "$program" ] && [ -x "$program" ] || fail "the program $program is missing or not executable"
[ -f "$runtime" ] || fail "the AppImage runtime $runtime is missing"
[ -f "$apprun" ] && [ -x "$apprun" ] || fail "the AppRun $apprun is missing or not executable"
# Every installed copy reads the version with its updater's reading of
# semantic versions (the file's name and the release description carry it),
# so nothing it would refuse is packed: three numbers, each 0 or without a
# leading zero, each below 2^64. Pre-releases are not made.
below_2_64() { [ ${#1} -lt 20 ] || { [ ${#1} -eq 20 ] && ! [[ $1 > 18446744073709551615 ]]; }; }
number='(0|[1-9][0-9]*)'
if ! [[ "$version" =~ ^$number\.$number\.$number$ ]] || ! below_2_64 "${BASH_REMATCH[1]}" ||
  ! below_2_64 "${BASH_REMATCH[2]}" || ! below_2_64 "${BASH_REMATCH[3]}"; then
  fail "the version '$version' isn't one the program can read: it must be three numbers like 1.2.3," \
    "each 0 or without a leading zero"
fi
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
command -v patchelf >/dev/null || fail "patchelf is missing (Debian package patchelf)"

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

# The sonames an ELF file needs (none for a script or a static program).
needed() {
  readelf -d "$1" 2>/dev/null | sed -n 's/^.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

is_system_library() {
  local pattern
  for pattern in "${system_libraries[@]}"; do
    # shellcheck disable=SC2053 # a glob on purpose
    [[ $1 == $pattern ]] && return 0
  done
  return 1
}

# Copies into APPDIR/usr/lib every library that the ELF files given (the
# program, AppRun) need, directly or through a library copied, except the
# system's; then gives each file that needs a copied library a run path to
# usr/lib relative to itself, since a run path serves only the needs of the
# file that carries it.
#
#   carry_libraries APPDIR PROGRAM [ELF...]
carry_libraries() {
  local appdir=$1 program=$2
  shift
  local -A found=() carried=() needs=()
  local name arrow path rest dep file more
  # Where this machine's loader finds each library of the program's process.
  while read -r name arrow path rest; do
    if [ "$arrow" = "=>" ] && [ "$path" != not ]; then found[$name]=$path; fi
  done < <(env -u LD_LIBRARY_PATH ldd "$program" 2>/dev/null || true)

  local queue=()
  for file in "$@"; do
    mapfile -t more < <(needed "$file")
    needs[$file]=${more[*]}
    queue+=("${more[@]}")
  done
  while ((${#queue[@]})); do
    name=${queue[0]}
    queue=("${queue[@]:1}")
    if is_system_library "$name" || [ -n "${carried[$name]:-}" ]; then continue; fi
    path=${found[$name]:-}
    [ -n "$path" ] || fail "the program needs $name, which this machine's loader does not find"
    install -m 0644 "$path" "$appdir/usr/lib/$name"
    carried[$name]=1
    mapfile -t more < <(needed "$path")
    needs[$appdir/usr/lib/$name]=${more[*]}
    queue+=("${more[@]}")
  done

  # Nothing carried may also serve the system's libraries (see system_libraries).
  local -A mixed=()
  local system=()
  for name in "${!found[@]}"; do
    if is_system_library "$name"; then system+=("${found[$name]}"); fi
  done
  while read -r path dep; do
    if [ -n "${carried[$dep]:-}" ] && [[ " ${shared_but_carried[*]} " != *" $dep "* ]]; then
      mixed[$dep]="$dep (the system's ${path##*/} needs it)"
    fi
  done < <(readelf -d "${system[@]}" 2>/dev/null |
    sed -n -e 's/^File: \(.*\)$/\1/p' -e 's/^.*(NEEDED).*\[\(.*\)\]$/\1/p' |
    awk '/^\// { file = $0; next } { print file, $0 }')
  if ((${#mixed[@]})); then
    local list
    list=$(printf '%s\n' "${mixed[@]}" | sort | paste -sd, - | sed 's/,/, /g')
    fail "these libraries would be carried, but the system's own libraries need them too: $list." \
      "List each in system_libraries, or in shared_but_carried with the reason our copy serves both."
  fi

  for file in "${!needs[@]}"; do
    for dep in ${needs[$file]}; do
      if [ -n "${carried[$dep]:-}" ]; then
        local origin
        origin=$(realpath --relative-to="$(dirname "$file")" "$appdir/usr/lib")
        # shellcheck disable=SC2016 # $ORIGIN is for the loader to expand
        if [ "$origin" = . ]; then origin='$ORIGIN'; else origin='$ORIGIN'/$origin; fi
        patchelf --set-rpath "$origin" "$file" || fail "patchelf could not give $file its run path"
        break
      fi
    done
  done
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

# The AppDir: the program with the libraries it carries, AppRun (which
# checks for GTK and WebKitGTK before it becomes the program), the desktop
# entry, the icons and the AppStream description.
appdir="$scratch/AppDir"
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib"
install -m 0755 "$program" "$appdir/usr/bin/stridewell"
install -m 0755 "$apprun" "$appdir/AppRun"
carry_libraries "$appdir" "$appdir/usr/bin/stridewell" "$appdir/AppRun"
sed "/^\[Desktop Entry\]\$/a X-AppImage-Version=$version" "$here/stridewell.desktop" >"$appdir/stridewell.desktop"
install -m 0644 "$icons/128x128@2x.png" "$appdir/stridewell.png"
ln -s stridewell.png "$appdir/.DirIcon"
for icon in 32x32:32x32 128x128:128x128 256x256:128x128@2x; do
  install -D -m 0644 "$icons/${icon#*:}.png" "$appdir/usr/share/icons/hicolor/${icon%%:*}/apps/stridewell.png"
done
mkdir -p "$appdir/usr/share/metainfo"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u +%Y-%m-%d)/" "$here/stridewell.metainfo.xml" \
  >"$appdir/usr/share/metainfo/app.stridewell.desktop.metainfo.xml"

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
