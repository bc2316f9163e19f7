#!/usr/bin/env python3
# An X11 program (GTK 3 through Xwayland) that reads CLIPBOARD as clipboard managers and
# snoopers do: `clipboard_reader.py poll MS LOG` asks for its text every MS milliseconds;
# `clipboard_reader.py late MS LOG` asks once, MS milliseconds after each change of its owner.
# Every text it is given is appended to LOG, one JSON string a line; "ready" is written to
# LOG.ready once it runs.
import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

mode, ms, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
asking = False


def got(_clipboard, text):
    global asking
    asking = False
    if text:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(text, ensure_ascii=False) + "\n")


def ask():
    global asking
    if not asking:
        asking = True
        clipboard.request_text(got)
    return mode == "poll"


if mode == "poll":
    GLib.timeout_add(ms, ask)
else:
    clipboard.connect("owner-change", lambda *_: GLib.timeout_add(ms, ask))
with open(log + ".ready", "w") as f:
    f.write("ready\n")
Gtk.main()
