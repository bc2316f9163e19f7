#!/usr/bin/env bash
# Packs the Windows programs kelto.exe, kelto-drive.exe, keltod.exe (with keltodw.exe, its start
# without a console window) and win-quorl.exe, as the
# Windows build (scripts/build-windows.sh) made them in build-windows/ (or
# $KELTO_WINDOWS_BUILD_DIR), into build-windows/package/:
#   kelto-<version>-windows-x86_64.zip  the programs and the README in a folder kelto\, to unpack
#                                       into %ProgramFiles%
#   kelto-<version>-windows-x86_64.msi  a per-machine installer into %ProgramFiles%\kelto that adds
#                                       that folder to the system PATH, and takes it out again
# and prints their paths. Fails, naming it, when a program is not built.
#   --programs DIR  the programs from DIR instead of the build tree
#   --out DIR       the package into DIR instead
#   --missing       only print the names of the programs that are not built (nothing when all are)
#   --built         only print the paths of the programs that are built, one a line
#   --version V     call the package version V instead of the project's (to test an upgrade)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_WINDOWS_BUILD_DIR:-$root/build-windows}
programs_dir=
out=
only=
version=
while (($#)); do
  case "$1" in
    --programs) programs_dir=${2:?--programs needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --missing) only=missing; shift ;;
    --built) only=built; shift ;;
    --version) version=${2:?--version needs a version}; shift 2 ;;
    *) echo "package-windows: unknown argument: $1" >&2; exit 2 ;;
  esac
done
out=${out:-$build/package}
fail() { echo "package-windows: $*" >&2; exit 1; }

programs=(kelto.exe kelto-drive.exe keltod.exe keltodw.exe win-quorl.exe)

# Where the build puts a program: the output of its link step, as the build itself states it
# (the programs' folders are the build's business, not this script's).
built_path() {
  if [ -n "$programs_dir" ]; then
    printf '%s\n' "$programs_dir/$1"
    return
  fi
  [ -f "$build/build.ninja" ] || return 0
  ninja -C "$build" -t targets all 2>/dev/null |
    sed -n "s|^\(\([^:]*/\)\{0,1\}$(sed 's/[.]/[.]/g' <<<"$1")\): [A-Z]*_EXECUTABLE_LINKER_.*|$build/\1|p"
}

declare -A path
missing=()
for p in "${programs[@]}"; do
  found=$(built_path "$p")
  if [ "$(wc -l <<<"$found")" -gt 1 ]; then fail "the build makes $p twice: $(tr '\n' ' ' <<<"$found")"; fi
  # A program is there when it is a regular file of its own with something in it.
  if [ -n "$found" ] && [ -f "$found" ] && [ ! -L "$found" ] && [ -s "$found" ]; then
    path[$p]=$found
  else
    missing+=("$p")
  fi
done
case "$only" in
  missing) if ((${#missing[@]})); then echo "${missing[*]}"; fi; exit 0 ;;
  built) for p in "${programs[@]}"; do [ -z "${path[$p]:-}" ] || printf '%s\n' "${path[$p]}"; done; exit 0 ;;
esac
if ((${#missing[@]})); then
  if [ -n "$programs_dir" ]; then where="in $programs_dir"
  elif [ -f "$build/build.ninja" ]; then where="by the build in $build"
  else where="in $build, which holds no Windows build: run scripts/build-windows.sh"; fi
  fail "not built, so not packaged: ${missing[*]} (looked $where)"
fi

# The project's version, the one the Debian package has. An MSI's version is three numbers, the
# first two below 256 and the third below 65536.
version=${version:-$(sed -n 's/^set(KELTO_VERSION \([^)]*\))$/\1/p' "$root/packaging/CMakeLists.txt")}
[[ "$version" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] &&
  ((10#${BASH_REMATCH[1]} < 256 && 10#${BASH_REMATCH[2]} < 256 && 10#${BASH_REMATCH[3]} < 65536)) ||
  fail "the version '$version' is not an MSI version (major.minor.build)"
name=kelto-$version-windows-x86_64

# wixl (Debian's wixl), msibuild (msitools) and zip, installed by deps.sh when one is missing.
for tool in wixl msibuild zip; do
  command -v "$tool" >/dev/null || { "$root/scripts/deps.sh" >&2; break; }
done

# Everything is made in a private folder beside the result and moved into place at the end, so
# that a failed run leaves the last package as it was and a reader never sees half a file.
mkdir -p "$out"
work=$(mktemp -d "$out/.package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/kelto"
for p in "${programs[@]}"; do cp -- "${path[$p]}" "$work/kelto/$p"; done
cp -- "$root/README.md" "$work/kelto/README.md"

(cd "$work" && zip -q -X -r -D "$name.zip" kelto/kelto.exe kelto/kelto-drive.exe kelto/keltod.exe kelto/keltodw.exe \
   kelto/win-quorl.exe kelto/README.md)

# wixl makes the installer; it reads no <Environment> element, so the PATH entry is the
# Environment table's row added afterwards, with the two standard actions that write it on
# install and take it out on removal (their standard places in the sequence).
# (wixl takes a file's Source relative to the .wxs, and only so: both sit in the private folder.)
cp -- "$root/packaging/windows/kelto.wxs" "$root/packaging/windows/Environment.idt" "$work/"
(cd "$work" && wixl -a x64 -D Version="$version" -D ProgramDir=kelto -o "$name.msi" kelto.wxs 2>wixl.log) ||
  { cat "$work/wixl.log" >&2; fail "wixl failed"; }
(cd "$work" && msibuild "$name.msi" -i Environment.idt) || fail "msibuild could not add the Environment table"
msibuild "$work/$name.msi" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)" ||
  fail "msibuild could not sequence the PATH entry"

mv -f -- "$work/$name.zip" "$out/$name.zip"
mv -f -- "$work/$name.msi" "$out/$name.msi"
printf '%s\n' "$out/$name.zip" "$out/$name.msi"
