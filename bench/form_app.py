#!/usr/bin/python3
"""The form of the agent benchmark, in GTK 3: ten labelled entries, three check boxes and a
Submit button, which prints what the form holds as one JSON line on standard output. "ready" is
printed once the window is shown.

form_app.py TITLE
"""
import json
import sys

import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("kelto-form")
win = Gtk.Window(title=sys.argv[1])
win.move(100, 80)
win.connect("destroy", Gtk.main_quit)
grid = Gtk.Grid(row_spacing=4, column_spacing=8)
entries, checks = [], []
for i in range(10):
    label = Gtk.Label(label="Field %d" % (i + 1), xalign=0)
    entry = Gtk.Entry()
    entry.get_accessible().set_name("Field %d" % (i + 1))
    grid.attach(label, 0, i, 1, 1)
    grid.attach(entry, 1, i, 1, 1)
    entries.append(entry)
for j in range(3):
    check = Gtk.CheckButton(label="Check %d" % (j + 1))
    grid.attach(check, 1, 10 + j, 1, 1)
    checks.append(check)
button = Gtk.Button(label="Submit")


def submit(_b):
    print(json.dumps({"entries": [e.get_text() for e in entries], "checks": [c.get_active() for c in checks]}),
          flush=True)


button.connect("clicked", submit)
grid.attach(button, 1, 13, 1, 1)
win.add(grid)
win.show_all()
GLib.timeout_add(300, lambda: print("ready", flush=True) or False)
Gtk.main()
