#!/usr/bin/env bash
# The Windows package installed as a user installs it, under Wine: `msiexec /i … /qn` puts the five
# programs into C:\Program Files\kelto and that folder on the machine's PATH (win-quorl.exe then
# runs by its name alone), a newer package replaces it, an older one is refused, and
# `msiexec /x … /qn` takes out the programs and exactly the PATH entry it added; the zip, unpacked
# into Program Files, runs the same. Runs in the Wine prefix of scripts/test-windows.sh when it is
# started from there ($WINEPREFIX), else in a private prefix of its own.
#   --stand-ins  a program the Windows build does not make yet is packed as a copy of
#                win-quorl.exe, so that the package is tested before every program exists
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KELTO_WINDOWS_BUILD_DIR:-$root/build-windows}
stand_ins=0
case "${1:-}" in
  --stand-ins) stand_ins=1 ;;
  "") ;;
  *) echo "package test: unknown argument: $1" >&2; exit 2 ;;
esac
fail() { echo "package test: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelto-winpkg.XXXXXX")
own_prefix=0
installed=
cleanup() {
  # A failed run takes out what it installed, so that the prefix is left as it was found.
  if [ -n "$installed" ]; then timeout 120 wine msiexec /x "$(winepath -w "$installed")" /qn </dev/null >/dev/null 2>&1 || true; fi
  if [ "$own_prefix" = 1 ]; then WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The programs: the build's, with stand-ins for those it does not make yet when asked for.
mkdir "$work/programs"
"$root/scripts/package-windows.sh" --built | while read -r built; do cp "$built" "$work/programs/"; done
missing=$("$root/scripts/package-windows.sh" --missing)
if [ -n "$missing" ]; then
  [ "$stand_ins" = 1 ] || fail "not built: $missing (--stand-ins packs copies of win-quorl.exe in their place)"
  [ -f "$work/programs/win-quorl.exe" ] || fail "win-quorl.exe is not built: run scripts/build-windows.sh"
  for p in $missing; do cp "$work/programs/win-quorl.exe" "$work/programs/$p"; done
  echo "package test: stand-ins (copies of win-quorl.exe) for: $missing"
fi

if [ -z "${WINEPREFIX:-}" ]; then
  # A prefix of its own, its wineserver started first, detached, as scripts/test-windows.sh does.
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  own_prefix=1
  mkdir -p "$WINEPREFIX"
  setsid wineserver -p </dev/null >/dev/null 2>&1 &
  timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot could not make a prefix"
fi

# This version's package and a newer one, from the same programs.
version=$(sed -n 's/^set(KELTO_VERSION \([^)]*\))$/\1/p' "$root/packaging/CMakeLists.txt")
newer=${version%.*}.$((${version##*.} + 1))
for v in "$version" "$newer"; do
  "$root/scripts/package-windows.sh" --programs "$work/programs" --out "$work/package" --version "$v" >/dev/null
done
msi=$work/package/kelto-$version-windows-x86_64.msi
newer_msi=$work/package/kelto-$newer-windows-x86_64.msi
zip=$work/package/kelto-$version-windows-x86_64.zip

# Everything Wine runs runs from a folder that holds no program, so that a name is found on PATH.
cd "$work"
w() { timeout 120 wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
msiexec() { local status=0; timeout 180 wine msiexec "$1" "$(winepath -w "$2")" /qn </dev/null >/dev/null 2>&1 || status=$?; return "$status"; }
# The machine's PATH, one entry a line, the empty ones (a separator left behind) dropped.
machine_path() {
  w reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment' /v PATH |
    sed -n 's/^    PATH    REG_[A-Z_]*    //p' | tr ';' '\n' | sed '/^$/d'
}
# The installed versions of kelto, as Programs and Features lists them.
installed_versions() {
  w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk 'function flush() { if (name == "kelto") print version; name = ""; version = "" }
         /^HKEY/ { flush() }
         /^    DisplayName    REG_SZ    / { sub(/^    DisplayName    REG_SZ    /, ""); name = $0 }
         /^    DisplayVersion    REG_SZ    / { sub(/^    DisplayVersion    REG_SZ    /, ""); version = $0 }
         END { flush() }'
}
folder="$WINEPREFIX/drive_c/Program Files/kelto"
entry='C:\Program Files\kelto\'

machine_path >"$work/path.before"
grep -qxF "$entry" "$work/path.before" && fail "the prefix has kelto on PATH before the install"

msiexec /i "$msi" || fail "msiexec /i $(basename "$msi"): status $?"
installed=$msi
[ "$(cd "$folder" && ls)" = "$(printf '%s\n' kelto-drive.exe kelto.exe keltod.exe keltodw.exe win-quorl.exe)" ] ||
  fail "C:\\Program Files\\kelto holds: $(ls "$folder" 2>&1 | tr '\n' ' ')"
for p in kelto.exe kelto-drive.exe keltod.exe keltodw.exe win-quorl.exe; do
  cmp -s "$folder/$p" "$work/programs/$p" || fail "the installed $p is not the packaged one"
done
machine_path >"$work/path.installed"
{ cat "$work/path.before"; echo "$entry"; } | cmp -s - "$work/path.installed" ||
  fail "PATH after the install: $(tr '\n' ';' <"$work/path.installed")"
about=$(w cmd /c 'win-quorl.exe about')
grep -qx 'name: win-quorl' <<<"$about" || fail "win-quorl.exe by its name alone: $about"
echo "package test: $(basename "$msi") installed into C:\\Program Files\\kelto, on PATH, win-quorl.exe about runs"

msiexec /i "$newer_msi" || fail "msiexec /i $(basename "$newer_msi"): status $?"
installed=$newer_msi
[ "$(installed_versions)" = "$newer" ] || fail "after the upgrade, installed: $(installed_versions | tr '\n' ' ')"
machine_path | cmp -s - "$work/path.installed" || fail "PATH after the upgrade: $(machine_path | tr '\n' ';')"
if msiexec /i "$msi"; then fail "an older package installed over a newer one"; fi
[ "$(installed_versions)" = "$newer" ] || fail "after the refused downgrade, installed: $(installed_versions | tr '\n' ' ')"
echo "package test: $newer replaced $version, and $version is refused over $newer"

msiexec /x "$newer_msi" || fail "msiexec /x $(basename "$newer_msi"): status $?"
installed=
[ -z "$(ls -A "$folder" 2>/dev/null)" ] || fail "left after removal: $(ls "$folder" | tr '\n' ' ')"
machine_path | cmp -s - "$work/path.before" || fail "PATH after removal: $(machine_path | tr '\n' ';')"
[ -z "$(installed_versions)" ] || fail "still listed after removal: $(installed_versions | tr '\n' ' ')"
echo "package test: removed, with the programs and the PATH entry"

# The zip, unpacked into Program Files as the README says, runs the same from there.
unzip -q "$zip" -d "$WINEPREFIX/drive_c/Program Files"
about=$(w 'C:\Program Files\kelto\win-quorl.exe' about)
rm -rf "$folder"
grep -qx 'name: win-quorl' <<<"$about" || fail "win-quorl.exe from the zip: $about"
echo "package test: the zip unpacked into Program Files runs"
