#!/usr/bin/env python3
# The GNOME tests' clipboard, through a remote-desktop session of its own: `clipboard.py set TEXT`
# puts TEXT on it (Mutter's clipboard manager keeps a copy once this exits); `clipboard.py get`
# prints what it holds and exits 3 when nothing holds the clipboard.
import os
import sys
import time

from gi.repository import Gio, GLib

RD = "org.gnome.Mutter.RemoteDesktop"
S = RD + ".Session"
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
session = bus.call_sync(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, None, 0, 5000).unpack()[0]
bus.call_sync(RD, session, S, "Start", None, None, 0, 5000)
bus.call_sync(RD, session, S, "EnableClipboard", GLib.Variant("(a{sv})", ({},)), None, 0, 5000)
ctx = GLib.MainContext.default()
served = []


def transfer(_conn, _sender, _path, _iface, _name, params):
    _mime, serial = params.unpack()
    reply, fds = bus.call_with_unix_fd_list_sync(RD, session, S, "SelectionWrite", GLib.Variant("(u)", (serial,)),
                                                 None, 0, 5000, None, None)
    fd = fds.get(reply.unpack()[0])
    os.write(fd, sys.argv[2].encode())
    os.close(fd)
    bus.call_sync(RD, session, S, "SelectionWriteDone", GLib.Variant("(ub)", (serial, True)), None, 0, 5000)
    served.append(serial)


if sys.argv[1] == "set":
    bus.signal_subscribe(RD, S, "SelectionTransfer", session, None, 0, transfer)
    mimes = GLib.Variant("as", ["text/plain;charset=utf-8", "text/plain"])
    bus.call_sync(RD, session, S, "SetSelection", GLib.Variant("(a{sv})", ({"mime-types": mimes},)), None, 0, 5000)
    deadline = time.monotonic() + 5
    while not served and time.monotonic() < deadline:
        ctx.iteration(False)
        time.sleep(0.005)
    sys.exit(0 if served else 1)
try:
    reply, fds = bus.call_with_unix_fd_list_sync(RD, session, S, "SelectionRead",
                                                 GLib.Variant("(s)", ("text/plain;charset=utf-8",)), None, 0, 5000,
                                                 None, None)
except GLib.Error as e:
    sys.exit(3 if "No selection owner" in e.message else 1)
fd = fds.get(reply.unpack()[0])
os.set_blocking(fd, False)
data = b""
deadline = time.monotonic() + 5
while time.monotonic() < deadline:
    ctx.iteration(False)
    try:
        chunk = os.read(fd, 65536)
    except BlockingIOError:
        time.sleep(0.005)
        continue
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
