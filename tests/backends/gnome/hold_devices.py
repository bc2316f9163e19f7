#!/usr/bin/env python3
# A keyboard and a pointer that stay on the headless session's seat, as a desktop's own do:
# the devices of a remote-desktop session of Mutter's that lives until this process is ended.
# `hold_devices.py READY_FILE` writes READY_FILE once both have had their first event.
import sys

from gi.repository import Gio, GLib

RD = "org.gnome.Mutter.RemoteDesktop"
S = RD + ".Session"
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
session = bus.call_sync(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, None, 0, 5000).unpack()[0]
bus.call_sync(RD, session, S, "Start", None, None, 0, 5000)
# Each device comes with its first event: a motion by nothing, a shift pressed and released.
bus.call_sync(RD, session, S, "NotifyPointerMotionRelative", GLib.Variant("(dd)", (0.0, 0.0)), None, 0, 5000)
for pressed in (True, False):
    bus.call_sync(RD, session, S, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (0xFFE1, pressed)), None, 0, 5000)
with open(sys.argv[1], "w") as f:
    f.write("ready\n")
GLib.MainLoop().run()
