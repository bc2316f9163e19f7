#!/usr/bin/env bash
# Drives a real Wayland window over SSH. Builds only the programs it runs (kelto, kelto-drive,
# keltod and lin-quorl), starts a private headless sway (sway refuses root: run as root, the
# script uses the unprivileged user kelto-desk, given a private home and /bin/sh so that sshd can
# log it in; run as anyone else, it uses that user), puts foot in it and serves the session with
# keltod as the compositor's user. Then, as another machine would (through an sshd on 127.0.0.1
# that logs in the same user), it signs and sends drive requests: wait for the terminal, focus
# it, type a command that leaves a file behind and shows its output, press Return, and bring the
# screen back as Base64, saved as kelto-wayland-demo.png in the current directory (or
# $KELTO_DEMO_SHOT). Everything it started is stopped by pid at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELTO_BUILD_DIR:-$root/build}
shot=${KELTO_DEMO_SHOT:-$PWD/kelto-wayland-demo.png}
"$root/scripts/deps.sh"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DKELTO_WERROR=ON >/dev/null
cmake --build "$build" --target kelto kelto-drive keltod lin-quorl

demo=$(mktemp -d)
chmod 0755 "$demo"  # the session's user runs the programs copied here
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${login_dir:-}" ] || rm -rf "$login_dir"
  rm -rf "$demo"
}
trap cleanup EXIT
wait_for() { for _ in $(seq 200); do if eval "$1"; then return 0; fi; sleep 0.1; done; echo "timed out: $1" >&2; return 1; }

# The session's user, and "${as_user[@]}" CMD... running a command as that user with a clean
# environment (a chain of execs, so that $! is the command's own pid).
if [ "$(id -u)" -eq 0 ]; then
  user=kelto-desk home=/var/lib/kelto-desk
  if ! getent passwd "$user" >/dev/null; then
    useradd --system --no-create-home --home-dir "$home" --shell /bin/sh "$user"
  elif [ "$(getent passwd "$user" | cut -d: -f6,7)" != "$home:/bin/sh" ]; then
    usermod --home "$home" --shell /bin/sh "$user"
  fi
  # A locked password ("!") makes sshd refuse the login; "*" has no password and is not locked.
  if getent shadow "$user" | cut -d: -f2 | grep -q '^!'; then usermod --password '*' "$user"; fi
  [ -L "$home" ] && { echo "$home is a link: refusing to use it" >&2; exit 1; }
  mkdir -p "$home" && chown "$user:" "$home" && chmod 0700 "$home"
  uid=$(id -u "$user") gid=$(id -g "$user")
  as_user=(setpriv --reuid="$uid" --regid="$gid" --clear-groups -- env -i)
  give() { chown "$user:" "$@"; }
else
  user=$(id -un) home=$HOME
  as_user=(env -i)
  give() { :; }
fi

# The peer's side: the programs, a private folder of the user's with the runtime folder, the
# fleet home and the terminal's working folder.
mkdir -p "$demo/bin"
for p in "$build/kelto" "$build/kelto-drive" "$build/keltod" "$build/backends/linux/lin-quorl" \
         "$build/backends/linux/lin-quorl-display" "$build/backends/linux/lin-quorl-bus"; do
  install -m 0755 "$p" "$demo/bin/"
done
mine="$demo/user"
mkdir -p "$mine/run" "$mine/fleet" "$mine/work"
give "$mine" "$mine/run" "$mine/fleet" "$mine/work"
chmod 0700 "$mine" "$mine/run" "$mine/fleet" "$mine/work"
session_env=(PATH=/usr/bin:/bin HOME="$mine" XDG_RUNTIME_DIR="$mine/run" LANG=C.UTF-8)

cat > "$demo/sway.config" <<'EOF'
output HEADLESS-1 resolution 1280x800 position 0 0
default_border pixel 2
xwayland disable
EOF
chmod 0644 "$demo/sway.config"
"${as_user[@]}" "${session_env[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$demo/sway.config" > "$demo/sway.log" 2>&1 &
pids+=($!)
wait_for '[ -S "$mine/run/wayland-1" ] && ls "$mine/run" | grep -q "^sway-ipc\."'
swaysock=$(ls -d "$mine"/run/sway-ipc.*.sock | head -1)
in_session=("${session_env[@]}" WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$swaysock")
"${as_user[@]}" "${in_session[@]}" foot --app-id=kelto-demo-foot --title="kelto wayland demo" \
  --working-directory="$mine/work" /bin/sh > "$demo/foot.log" 2>&1 &
pids+=($!)

# The requester's key, and keltod checking requests against it, in the session as its user.
ssh-keygen -q -t ed25519 -N '' -C demo -f "$demo/id_ed25519"
printf 'demo %s\n' "$(cat "$demo/id_ed25519.pub")" > "$demo/allowed_signers"
chmod 0644 "$demo/allowed_signers"
"${as_user[@]}" "${in_session[@]}" KELTO_DRIVE_BACKEND="$demo/bin/lin-quorl" \
  "$demo/bin/keltod" --home "$mine/fleet" --allowed-signers "$demo/allowed_signers" 2> "$demo/keltod.log" &
pids+=($!)
wait_for 'grep -q "keltod: serving" "$demo/keltod.log"'

# sshd on a free port of 127.0.0.1 that logs in the session's user with a fresh key. Its login
# runs a small script that points kelto at the fleet home and the backend keltod serves.
ssh-keygen -q -t ed25519 -N '' -C demo-host -f "$demo/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C demo-user -f "$demo/user_ed25519"
if [ "$(id -u)" -eq 0 ]; then
  # sshd reads the key as the user, from their home, with its ownership checks on.
  mkdir -p /run/sshd "$home/.ssh" && give "$home/.ssh" && chmod 0700 "$home/.ssh"
  login_dir=$(mktemp -d "$home/.ssh/kelto-demo.XXXXXX")
  strict=yes
else
  login_dir=$(mktemp -d "$demo/login.XXXXXX")
  strict=no
fi
cat > "$login_dir/session.sh" <<EOF
#!/bin/sh
export PATH='$demo/bin:/usr/bin:/bin' KELTO_HOME='$mine/fleet' KELTO_DRIVE_BACKEND='$demo/bin/lin-quorl'
exec /bin/sh -c "\$SSH_ORIGINAL_COMMAND"
EOF
printf 'command="%s",no-pty,no-port-forwarding,no-agent-forwarding,no-X11-forwarding %s\n' \
  "$login_dir/session.sh" "$(cat "$demo/user_ed25519.pub")" > "$login_dir/authorized_keys"
chmod 0700 "$login_dir/session.sh" "$login_dir"
chmod 0600 "$login_dir/authorized_keys"
give "$login_dir" "$login_dir/session.sh" "$login_dir/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$demo/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $demo/host_ed25519
PidFile none
AuthorizedKeysFile $login_dir/authorized_keys
StrictModes $strict
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers $user
PrintMotd no
EOF
/usr/sbin/sshd -D -e -f "$demo/sshd_config" 2> "$demo/sshd.log" &
pids+=($!)
wait_for 'grep -q "Server listening" "$demo/sshd.log"'
cat > "$demo/ssh_config" <<EOF
Host loopback
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $demo/user_ed25519
  IdentitiesOnly yes
  IdentityAgent none
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
EOF
mkdir -p "$demo/requester/bin"
printf '#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' "$demo/ssh_config" > "$demo/requester/bin/ssh"
chmod 0755 "$demo/requester/bin/ssh"
printf '{"peers":{"desk":{"host":"loopback"}}}\n' > "$demo/peers.json"

# The requesting machine: its own environment, reaching the desk over ssh.
kelto() {
  env -i PATH="$demo/requester/bin:$demo/bin:/usr/bin:/bin" HOME="$demo/requester" LANG=C.UTF-8 \
    KELTO_NODE=demo KELTO_PEERS="$demo/peers.json" KELTO_DRIVE_SIGNING_KEY="$demo/id_ed25519" "$demo/bin/kelto" "$@"
}
run() { printf '\n$ %s\n' "$*"; "$@" || printf '(exit %d)\n' "$?"; }

run kelto drive --node desk doctor
run kelto drive --node desk wait --class kelto-demo-foot
run kelto drive --node desk focus --class kelto-demo-foot
run kelto drive --node desk type "echo 'héllo from kelto drive on Wayland ✓' > hello.txt; ls -l; cat hello.txt"
run kelto drive --node desk key Return
wait_for '[ -s "$mine/work/hello.txt" ]'
printf '\n$ cat hello.txt   # left behind by the typed command, as %s\n' "$(stat -c %U "$mine/work/hello.txt")"
cat "$mine/work/hello.txt"
sleep 0.5  # let the terminal draw the command's output before the picture is taken
printf '\n$ kelto drive --node desk screenshot --base64 | base64 -d > %s\n' "$shot"
kelto drive --node desk screenshot --base64 | base64 -d > "$shot"
file "$shot" 2>/dev/null || ls -l "$shot"
run kelto drive --node desk windows
printf '\n$ cat keltod.log\n'
cat "$demo/keltod.log"
