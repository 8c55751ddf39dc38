#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# brindlex.exe rewriting a file whose text is longer than the file, on a
# small file system that holds the journal but not the longer text: the
# reserved length costs no space there (the file is only made sparse), so
# the write itself runs out of room part way. The file must come back byte
# for byte, with exit status 1, one message on standard error, no output,
# the journal gone and nothing else in the directory changed.
# Needs root, for the mount; exits 77 (skipped) without it.
# Arguments: the runner (wine), brindlex.exe.
set -euo pipefail
runner=$1
program=$2
readonly skipped=77
readonly lines=131072       # "a" LF lines: the file; each becomes "a" CR LF
readonly file_size=$((lines * 2))
readonly slack=65536        # room left after the journal, less than the growth
readonly fs_size=1m

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: mounting a small file system needs root"
  exit $skipped
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-full-XXXXXX")
disk="$scratch/disk"
mkdir "$disk"
cleanup() {
  umount "$disk" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
if ! mount -t tmpfs -o size=$fs_size tmpfs "$disk" 2>"$scratch/mount.err"; then
  echo "SKIP: cannot mount a tmpfs here: $(cat "$scratch/mount.err")"
  exit $skipped
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
free_bytes() { echo $(($(stat -f -c '%a * %S' "$disk"))); }
# Names, sizes and contents of everything in the directory.
snapshot() { (cd "$disk" && find . -mindepth 1 -printf '%P %s\n' | LC_ALL=C sort && sha256sum -- *); }
run_program() {
  (cd "$disk" && "$runner" "$program" '*.htm' </dev/null >"$scratch/out" 2>"$scratch/err")
}

# `count` lines of "a" followed by the line end $1.
a_lines() { awk -v count=$lines -v end="$1" 'BEGIN { for (i = 0; i < count; ++i) printf "a%s", end }'; }

a_lines '\n' >"$disk/page.htm"
cp "$disk/page.htm" "$scratch/original"
# A filler takes all but the journal's size and the slack.
head -c $(($(free_bytes) - file_size - slack)) /dev/zero >"$disk/filler"
free=$(free_bytes)
if [ "$free" -lt "$file_size" ] || [ "$((free - file_size))" -ge "$((file_size / 2))" ]; then
  fail "$free bytes free: not room for the journal alone, or room for the growth too"
fi
before=$(snapshot)

status=0
run_program || status=$?
[ $status = 1 ] || fail "exit status $status, not 1; stderr: $(cat "$scratch/err")"
cmp "$scratch/original" "$disk/page.htm" || fail "page.htm was not put back as it was"
[ "$(snapshot)" = "$before" ] || fail "the directory changed: $(ls -A "$disk")"
[ ! -s "$scratch/out" ] || fail "output on standard output: $(head -c 200 "$scratch/out")"
[ "$(wc -l <"$scratch/err")" = 1 ] || fail "not one line on standard error: $(cat "$scratch/err")"
message=$(cat "$scratch/err")
case $message in
  *"could not be saved"*) fail "the journal did not fit, so nothing was written: $message" ;;
  "brindlex: page.htm: not rewritten, left as it was: "?*) ;;
  *) fail "unexpected message: $message" ;;
esac

# With the room it needs, the same rewrite succeeds: the failure above came
# from the full disk, and the file's text really is longer than the file.
mount -o remount,size=4m "$disk"
run_program || fail "with room, exit status $?; stderr: $(cat "$scratch/err")"
cmp <(a_lines '\r\n') "$disk/page.htm" || fail "with room, page.htm is not its text"
[ ! -e "$disk/.page.htm.brindlex-journal" ] || fail "with room, the journal was left behind"
echo "ok: page.htm put back after a full disk: $message"
