#!/usr/bin/env python3
# A GTK 3 window for the wlroots tests: an entry, a button and a coloured area. Every change
# (the entry's text, clicks, scroll steps, presses and releases on the area with the modifiers held,
# keys pressed and released with their times) is written at once
# to the state file given as the first argument, replaced atomically.
import json
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

STATE = sys.argv[1]
state = {"entry": "", "button": "Press me", "clicks": 0, "scroll": 0, "press": None, "release": None,
         "presses": 0, "releases": 0, "buttons": [], "keys": [], "key_count": 0,
         "widgets": {}}


def modifiers(event):
    names = (("shift", Gdk.ModifierType.SHIFT_MASK), ("ctrl", Gdk.ModifierType.CONTROL_MASK),
             ("alt", Gdk.ModifierType.MOD1_MASK), ("super", Gdk.ModifierType.SUPER_MASK))
    return [n for n, m in names if event.state & m]


def save():
    tmp = STATE + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    os.replace(tmp, STATE)


def on_activate(app):
    win = Gtk.ApplicationWindow(application=app, title="kelto GTK probe")
    win.set_decorated(False)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
    entry = Gtk.Entry()
    button = Gtk.Button(label="Press me")
    # The area's known colour comes from CSS: no drawing code, nothing but GTK needed.
    area = Gtk.EventBox()
    area.set_name("area")
    css = Gtk.CssProvider()
    css.load_from_data(b"#area { background-color: #2080c0; }")
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    area.set_size_request(200, 200)
    area.set_vexpand(True)
    area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                    Gdk.EventMask.SCROLL_MASK | Gdk.EventMask.POINTER_MOTION_MASK)

    def changed(e):
        state["entry"] = e.get_text()
        save()

    def clicked(b):
        state["clicks"] += 1
        b.set_label("Pressed %d" % state["clicks"])
        state["button"] = b.get_label()
        save()

    def scrolled(widget, event):
        if event.direction == Gdk.ScrollDirection.DOWN:
            state["scroll"] += 1
        elif event.direction == Gdk.ScrollDirection.UP:
            state["scroll"] -= 1
        # Sideways steps as the Wayland protocol counts them, positive to the right. GTK 3 under
        # Wayland names a discrete step of positive x LEFT (and one of negative x RIGHT), the
        # reverse of what it names the same wheel's steps under X11, so its names are turned back.
        elif event.direction == Gdk.ScrollDirection.LEFT:
            state["scroll_x"] = state.get("scroll_x", 0) + 1
        elif event.direction == Gdk.ScrollDirection.RIGHT:
            state["scroll_x"] = state.get("scroll_x", 0) - 1
        save()
        return True

    def pressed(widget, event):
        state["press"] = [round(event.x), round(event.y)]
        state["press_button"] = event.button
        state["press_mods"] = modifiers(event)
        state["presses"] += 1
        # The last 20 presses and releases in order: ["+", x, y, button, modifiers], ["-", x, y].
        state["buttons"] = (state["buttons"] + [["+", round(event.x), round(event.y), event.button,
                                                 state["press_mods"]]])[-20:]
        save()
        return True

    def released(widget, event):
        state["release"] = [round(event.x), round(event.y)]
        state["releases"] += 1
        state["buttons"] = (state["buttons"] + [["-", round(event.x), round(event.y)]])[-20:]
        save()
        return True

    def key(widget, event):
        # "+Shift_L" pressed, "-Shift_L" released, with the event's time in ms; the last 100, and
        # how many in all.
        sign = "+" if event.type == Gdk.EventType.KEY_PRESS else "-"
        state["keys"] = (state["keys"] + [[sign + (Gdk.keyval_name(event.keyval) or "?"), event.time]])[-100:]
        state["key_count"] += 1
        save()
        return False

    def placed(*_):
        for name, w in (("entry", entry), ("button", button), ("area", area)):
            placed_at = w.translate_coordinates(win, 0, 0)
            if placed_at is None:
                return
            x, y = placed_at
            a = w.get_allocation()
            state["widgets"][name] = [x, y, a.width, a.height]
        save()

    # A click leaves the keyboard focus in the entry, so that the tests can type after clicking.
    button.set_focus_on_click(False)
    entry.connect("changed", changed)
    button.connect("clicked", clicked)
    area.connect("scroll-event", scrolled)
    area.connect("button-press-event", pressed)
    area.connect("button-release-event", released)
    win.connect("size-allocate", lambda *a: placed())
    win.connect("key-press-event", key)
    win.connect("key-release-event", key)
    box.pack_start(entry, False, False, 0)
    box.pack_start(button, False, False, 0)
    box.pack_start(area, True, True, 0)
    win.add(box)
    win.show_all()
    entry.grab_focus()


# GTK 3 takes the Wayland app id from the program name.
GLib.set_prgname("org.kelto.Probe")
app = Gtk.Application(application_id="org.kelto.Probe")
app.connect("activate", on_activate)
app.run([])
