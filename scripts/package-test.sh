#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get on this machine and checks it as a user
# would: `kelto drive --describe` and `doctor` from the installed path, a manual page for every
# program (kelto-mcp included) and the documentation they point to, the bash completion offering
# a peer from a peers file in a temporary home (and the package recommending bash-completion), the
# keltod unit and autostart entry; no installed file names the build tree. Then removes the
# package and checks that nothing of it is left. Needs root or sudo; reuses the release build of
# scripts/package.sh.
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

recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qE '(^|, )bash-completion($|[ ,])' <<<"$recommends" || fail "the package does not recommend bash-completion: '$recommends'"

"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
installed=1
dpkg-query -L kelto | sort > "$work/files"
stray=$(grep -vE '^/(\.|usr(/.*)?|etc(/.*)?)$' "$work/files" || true)
[ -z "$stray" ] || fail "installed outside /usr and /etc: $stray"
for f in /usr/bin/kelto /usr/bin/kelto-drive /usr/bin/kelto-mcp /usr/libexec/kelto/peer-names \
         /usr/share/bash-completion/completions/kelto /usr/share/zsh/vendor-completions/_kelto \
         /usr/share/doc/kelto/copyright /usr/share/doc/kelto/README.md.gz; do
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

# kelto mcp through the dispatcher: it answers an MCP client, and refuses to start with nothing allowed.
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}'
printf '%s\n' "$init" | as_user kelto mcp --local 2>/dev/null | grep -q '"protocolVersion":"2025-06-18"' ||
  fail "kelto mcp --local does not answer initialize"
mcp_status=0
as_user kelto mcp </dev/null >/dev/null 2>&1 || mcp_status=$?
[ "$mcp_status" = 2 ] || fail "kelto mcp with nothing allowed: status $mcp_status, not 2"

[ "$(man -w kelto-drive)" = /usr/share/man/man1/kelto-drive.1.gz ] || fail "man -w kelto-drive: $(man -w kelto-drive 2>&1)"
# Every program on PATH has its manual page, and kelto's names each kelto command's.
while read -r program; do
  name=$(basename "$program")
  [ "$(man -w "$name" 2>/dev/null)" = "/usr/share/man/man1/$name.1.gz" ] || fail "no manual page for $name: $(man -w "$name" 2>&1)"
  case "$name" in
    kelto-*) zcat /usr/share/man/man1/kelto.1.gz | sed -e 's/\\f[BIRP]//g' -e 's/\\&//g' | grep -F "$name(1)" >/dev/null ||
               fail "kelto(1) does not name $name(1)" ;;
  esac
done < <(grep '^/usr/bin/.' "$work/files")

# Every documentation path a manual page names is in the package, and a page that mentions the
# README says where it is.
while read -r page; do
  text=$(zcat "$page" | sed -e 's/\\f[BIRP]//g' -e 's/\\&//g')
  named=$(grep -oE '/usr/share/doc/kelto/[A-Za-z0-9._-]*[A-Za-z0-9]' <<<"$text" || true)
  for f in $named; do
    grep -qx "$f" "$work/files" || fail "$page names $f, which the package does not install"
  done
  if grep -q README <<<"$text" && ! grep -q '/README' <<<"$named"; then
    fail "$page mentions the README without naming where it is installed"
  fi
done < <(grep -E '^/usr/share/man/man[0-9]/.*\.gz$' "$work/files")
zcat /usr/share/doc/kelto/README.md.gz | cmp -s - "$root/README.md" || fail "the installed README is not this one"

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
  grep -qx /usr/libexec/kelto/lin-quorl-bus "$work/files" || fail "lin-quorl is packaged without lin-quorl-bus"
  grep -qx /usr/libexec/kelto/lin-quorl-display "$work/files" || fail "lin-quorl is packaged without lin-quorl-display"
  # Outside any session, the installed lin-quorl hands `screen` to the installed lin-quorl-display,
  # which says what is missing.
  said=$(as_user /usr/bin/lin-quorl screen 2>&1 >/dev/null || true)
  case "$said" in
    *"this needs"*|"") fail "the installed lin-quorl did not reach lin-quorl-display: $said" ;;
  esac
fi

# keltod's unit, when the package has one.
unit=$(grep -m1 '/systemd/user/.*\.service$' "$work/files" || true)
if [ -n "$unit" ] && command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $unit"
  echo "systemd-analyze verify $unit: ok"
fi

# keltod's autostart entry: its program is installed and, run as the session would run it,
# keeps keltod's log in a private file (here keltod exits 1 at once: the user has no fleet home).
entry=$(grep -m1 '/xdg/autostart/keltod\.desktop$' "$work/files" || true)
if [ -n "$entry" ]; then
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  grep -qx "$exec_line" "$work/files" && [ -x "$exec_line" ] || fail "$entry runs $exec_line, which is not installed"
  mkdir "$work/session-home"
  status=0
  env -i PATH=/usr/bin:/bin HOME="$work/session-home" LANG=C.UTF-8 "$exec_line" 2>"$work/session.err" || status=$?
  log="$work/session-home/.local/state/kelto/keltod.log"
  [ "$status" = 1 ] && grep -q '^keltod: ' "$log" && [ ! -s "$work/session.err" ] ||
    fail "$exec_line: status $status, log: $(cat "$log" 2>&1), standard error: $(cat "$work/session.err")"
  [ "$(stat -c %a "$log")" = 600 ] || fail "$log is not private"
  echo "$entry: keltod logs to ~/.local/state/kelto/keltod.log: ok"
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
