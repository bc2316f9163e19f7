#!/usr/bin/env python3
# The GNOME tests' GTK 3 window: an entry and a button, full screen, so that its widgets sit at
# known screen coordinates (a Wayland client is never told where its window is). Every change
# (the entry's text, clicks, scroll steps, presses with the modifiers held, keys pressed and
# released with their times, the widgets' places) is written at once to the state
# file given as the first argument, replaced atomically.
#   gtk_window.py STATE [--size W H] [--decorated] [--title TITLE] [--app-id ID]
# --size: a window of that size where Mutter places it, not full screen; --decorated: with its
# own title bar and shadow (client-side decorations).
import json
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

STATE = sys.argv[1]
SIZE = [int(v) for v in sys.argv[sys.argv.index("--size") + 1:sys.argv.index("--size") + 3]] if "--size" in sys.argv else None
DECORATED = "--decorated" in sys.argv
TITLE = sys.argv[sys.argv.index("--title") + 1] if "--title" in sys.argv else "kelto GNOME probe"
APP_ID = sys.argv[sys.argv.index("--app-id") + 1] if "--app-id" in sys.argv else "org.kelto.GnomeProbe"
# --password: the entry hides its text, as a password field does.
PASSWORD = "--password" in sys.argv
state = {"entry": "", "keys": [], "key_events": [], "key_count": 0, "clicks": 0, "scroll": 0, "scroll_x": 0, "press": None,
         "release": None, "presses": 0, "releases": 0, "widgets": {}}


def save():
    tmp = STATE + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    os.replace(tmp, STATE)


def on_activate(app):
    win = Gtk.ApplicationWindow(application=app, title=TITLE)
    win.set_decorated(DECORATED)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
    entry = Gtk.Entry()
    entry.set_visibility(not PASSWORD)
    button = Gtk.Button(label="Press me")
    # The area's known colour comes from CSS: a screenshot finds it where the window says.
    area = Gtk.EventBox()
    area.set_name("area")
    css = Gtk.CssProvider()
    css.load_from_data(b"#area { background-color: #2080c0; }")
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    area.set_vexpand(True)
    area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                    Gdk.EventMask.SCROLL_MASK | Gdk.EventMask.SMOOTH_SCROLL_MASK)

    def changed(e):
        state["entry"] = e.get_text()
        save()

    def key_pressed(_, event):
        # The keys the window received, with the modifiers held: "ctrl+BackSpace".
        mods = [n for m, n in ((Gdk.ModifierType.CONTROL_MASK, "ctrl"), (Gdk.ModifierType.SHIFT_MASK, "shift"))
                if event.state & m]
        state["keys"].append("+".join(mods + [Gdk.keyval_name(event.keyval) or "?"]))
        key_event(event)
        return False

    def key_event(event):
        # "+Shift_L" pressed, "-Shift_L" released, with the event's time in ms; the last 100, and
        # how many in all.
        sign = "+" if event.type == Gdk.EventType.KEY_PRESS else "-"
        state["key_events"] = (state["key_events"] + [[sign + (Gdk.keyval_name(event.keyval) or "?"), event.time]])[-100:]
        state["key_count"] += 1
        save()

    def clicked(_):
        state["clicks"] += 1
        save()

    def scrolled(_, event):
        if event.direction == Gdk.ScrollDirection.DOWN:
            state["scroll"] += 1
        elif event.direction == Gdk.ScrollDirection.UP:
            state["scroll"] -= 1
        elif event.direction == Gdk.ScrollDirection.SMOOTH:
            state["scroll"] += round(event.delta_y)
            state["scroll_x"] += round(event.delta_x)
        save()
        return True

    def pressed(_, event):
        state["press"] = [round(event.x_root), round(event.y_root)]
        state["press_mods"] = [n for m, n in ((Gdk.ModifierType.SHIFT_MASK, "shift"), (Gdk.ModifierType.CONTROL_MASK, "ctrl"),
                                              (Gdk.ModifierType.MOD1_MASK, "alt"), (Gdk.ModifierType.SUPER_MASK, "super"))
                               if event.state & m]
        state["press_button"] = event.button
        state["presses"] += 1
        save()
        return True

    def released(_, event):
        state["release"] = [round(event.x_root), round(event.y_root)]
        state["releases"] += 1
        save()
        return True

    def placed(*_):
        for name, w in (("entry", entry), ("button", button), ("area", area)):
            at = w.translate_coordinates(win, 0, 0)
            if at is None:
                return
            a = w.get_allocation()
            state["widgets"][name] = [at[0], at[1], a.width, a.height]
        state["window"] = list(win.get_size())
        save()

    def paste(e):
        # While the state file's ".no-paste" file exists, the entry ignores ctrl+v: it never asks
        # for the clipboard's text.
        if os.path.exists(STATE + ".no-paste"):
            e.stop_emission_by_name("paste-clipboard")

    entry.connect("changed", changed)
    entry.connect("paste-clipboard", paste)
    win.connect("key-press-event", key_pressed)
    win.connect("key-release-event", lambda _, event: key_event(event) or False)
    button.connect("clicked", clicked)
    area.connect("scroll-event", scrolled)
    area.connect("button-press-event", pressed)
    area.connect("button-release-event", released)
    win.connect("size-allocate", placed)
    box.pack_start(entry, False, False, 0)
    box.pack_start(button, False, False, 0)
    box.pack_start(area, True, True, 0)
    win.add(box)
    if SIZE:
        win.set_default_size(*SIZE)
    else:
        win.fullscreen()
    win.show_all()
    entry.grab_focus()


GLib.set_prgname(APP_ID)
# One application per window, so that a second one is a window of its own.
app = Gtk.Application(application_id=APP_ID, flags=Gio.ApplicationFlags.NON_UNIQUE)
app.connect("activate", on_activate)
app.run([])
