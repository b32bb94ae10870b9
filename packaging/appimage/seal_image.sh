#!/usr/bin/env bash
# Joins the AppImage runtime and a squashfs payload into an AppImage file,
# sealing the runtime with the payload's length and CRC-32:
#
#   seal_image.sh RUNTIME PAYLOAD IMAGE
#
# The runtime compares the payload with its seal before it reads anything of
# it, so a cut or damaged download ends with a message instead of reaching the
# squashfs reader. The seal is the runtime's section .payload_seal: 8 bytes of
# length, then 4 bytes of CRC-32, both least significant byte first.
set -euo pipefail

fail() {
  echo "seal_image.sh: $*" >&2
  exit 1
}

[ $# -eq 3 ] || fail "usage: seal_image.sh RUNTIME PAYLOAD IMAGE"
runtime=$1 payload=$2 image=$3
[ -f "$runtime" ] || fail "the runtime $runtime is missing"
[ -f "$payload" ] || fail "the payload $payload is missing"

# The section's offset in the file and its size, both hexadecimal.
read -r at size < <(readelf -W -S "$runtime" |
  awk '{ for (i = 1; i + 4 <= NF; i++) if ($i == ".payload_seal") { print $(i + 3), $(i + 4); exit } }') || true
[ -n "${at:-}" ] && [ $((16#$size)) -ge 12 ] || fail "the runtime $runtime has no .payload_seal section"

length=$(stat -c %s "$payload")
[ "$length" -gt 0 ] || fail "the payload $payload is empty"
seal=""
for i in 0 1 2 3 4 5 6 7; do
  seal+=$(printf '\\x%02x' $(((length >> (8 * i)) & 255)))
done
# gzip's trailer is the CRC-32 of its input, least significant byte first,
# followed by the input's length.
trailer=($(gzip -1 -c <"$payload" | tail -c 8 | od -An -v -tx1))
[ ${#trailer[@]} -eq 8 ] || fail "gzip gave no checksum of $payload"
for i in 0 1 2 3; do
  seal+="\\x${trailer[$i]}"
done

# Written beside the target and renamed over it: a running AppImage of that
# name is replaced, not written into.
cp "$runtime" "$image.tmp"
printf "$seal" | dd of="$image.tmp" bs=1 seek=$((16#$at)) conv=notrunc status=none
cat "$payload" >>"$image.tmp"
mv -f "$image.tmp" "$image"
