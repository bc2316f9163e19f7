#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get on this machine and checks it as a user
# would: `kelto drive --describe` and `doctor` from the installed path, the manual page, the
# bash completion offering a peer from a peers file in a temporary home, the keltod unit; no
# installed file names the build tree. Then removes the package and checks that nothing of it
# is left. Needs root or sudo; reuses the release build of scripts/package.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
fail() { echo "package test: $*" >&2; exit 1; }

deb=$("$root/scripts/package.sh" "$@" | tail -n 1)
echo "== $deb"
work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then "${sudo[@]}" apt-get purge -y -qq kelto >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
installed=1
dpkg-query -L kelto | sort > "$work/files"
stray=$(grep -vE '^/(\.|usr(/.*)?|etc(/.*)?)$' "$work/files" || true)
[ -z "$stray" ] || fail "installed outside /usr and /etc: $stray"
for f in /usr/bin/kelto /usr/bin/kelto-drive /usr/libexec/kelto/peer-names \
         /usr/share/bash-completion/completions/kelto /usr/share/zsh/vendor-completions/_kelto \
         /usr/share/doc/kelto/copyright; do
  grep -qx "$f" "$work/files" || fail "$f is not in the package"
done

# As a user: a clean environment with the installed programs and a home of its own.
mkdir -p "$work/home/.kelto/config"
printf '{"peers":{"studio-ci":{"host":"me@studio"},"lab":{"transport":"mirevox","mirevox_code":"c"}}}\n' \
  > "$work/home/.kelto/config/peers.json"
as_user() { env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work" LANG=C.UTF-8 "$@"; }

[ "$(as_user kelto drive --describe)" = "$(cat "$root/tests/e2e/golden/describe.txt")" ] ||
  fail "kelto drive --describe from /usr/bin differs from the description"
[ "$(as_user sh -c 'command -v kelto')" = /usr/bin/kelto ] || fail "kelto is not the installed one"
status=0
as_user kelto drive doctor > "$work/doctor" || status=$?
{ [ "$status" = 0 ] || [ "$status" = 4 ]; } && [ -s "$work/doctor" ] || fail "kelto drive doctor: status $status"
echo "kelto drive doctor (status $status):"
sed 's/^/  /' "$work/doctor"

[ "$(man -w kelto-drive)" = /usr/share/man/man1/kelto-drive.1.gz ] || fail "man -w kelto-drive: $(man -w kelto-drive 2>&1)"
man -w kelto >/dev/null || fail "no manual page for kelto"
for program in keltod lin-quorl; do
  if grep -qx "/usr/bin/$program" "$work/files"; then
    man -w "$program" >/dev/null || fail "no manual page for $program"
  fi
done

# The completion function, as bash calls it.
complete_line() {
  local cword=$(($# - 1)) words=""
  for w in "$@"; do words+=" '$w'"; done
  as_user bash --norc --noprofile -c "source /usr/share/bash-completion/completions/kelto
COMP_WORDS=($words); COMP_CWORD=$cword; _kelto; printf '%s\n' \"\${COMPREPLY[@]}\""
}
[ "$(complete_line kelto drive --node stu)" = studio-ci ] || fail "--node <TAB> does not offer studio-ci"
complete_line kelto drive '' | grep -qx doctor || fail "kelto drive <TAB> does not offer doctor"
complete_line kelto '' | grep -qx drive || fail "kelto <TAB> does not offer drive"
if grep -qx /usr/bin/lin-quorl "$work/files"; then
  complete_line kelto drive '' | grep -qx screenshot || fail "kelto drive <TAB> does not offer lin-quorl's commands"
fi

# keltod's unit, when the package has one.
unit=$(grep -m1 '/systemd/user/.*\.service$' "$work/files" || true)
if [ -n "$unit" ] && command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $unit"
  echo "systemd-analyze verify $unit: ok"
fi

# Nothing installed names the build tree or the source tree.
while read -r f; do
  [ -f "$f" ] || continue
  case "$f" in *.gz) content=$(zcat "$f") ;; *) content=$(strings "$f" 2>/dev/null || cat "$f") ;; esac
  if grep -qF "$root" <<<"$content"; then fail "$f names $root"; fi
done < "$work/files"

"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kelto >/dev/null
installed=0
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then fail "$f is left after removal"; fi
done < "$work/files"
grep -q '^/usr/bin/' "$work/files" || fail "the package has nothing in /usr/bin"
echo "package test: installed, checked and removed $(basename "$deb")"
