#!/usr/bin/env python3
# The KDE tests' windows, one toolkit each: `probe.py qt STATE TITLE` is a Qt 5 editor,
# `probe.py gtk STATE TITLE` a GTK 3 entry, both native Wayland clients of KWin. Each has its text
# field on top, a button that counts its clicks and an area of a known colour (#2080c0) that
# counts scroll steps and notes where a drag pressed and released (window coordinates). Every
# change, and the widgets' places in the window, is written at once to STATE, replaced
# atomically. Both also count horizontal scroll steps (scroll_x) and the area's presses and
# releases, with the button and the modifiers held at the press; the GTK entry notes its last key
# events ("+Shift_L" down, "-Shift_L" up) with their times in milliseconds. `probe.py gtk STATE TITLE --csd` draws its own title bar and shadow (client-side
# decorations) as GTK applications with a header bar do.
import json
import os
import sys

KIND, STATE, TITLE = sys.argv[1], sys.argv[2], sys.argv[3]
CSD = "--csd" in sys.argv[4:]
state = {"text": "", "clicks": 0, "scroll": 0, "scroll_x": 0, "press": None, "release": None, "presses": 0,
         "releases": 0, "press_mods": [], "press_button": 0, "key_events": [], "widgets": {}}
AREA = (0x20, 0x80, 0xC0)


def save():
    tmp = STATE + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    os.replace(tmp, STATE)


def qt():
    from PyQt5 import QtCore, QtGui, QtWidgets

    class Area(QtWidgets.QWidget):
        def __init__(self):
            super().__init__()
            self.setAutoFillBackground(True)
            pal = self.palette()
            pal.setColor(QtGui.QPalette.Window, QtGui.QColor(*AREA))
            self.setPalette(pal)

        def wheelEvent(self, e):
            state["scroll"] += -round(e.angleDelta().y() / 120)
            state["scroll_x"] += -round(e.angleDelta().x() / 120)
            save()

        def mousePressEvent(self, e):
            p = self.mapTo(self.window(), e.pos())
            state["press"] = [p.x(), p.y()]
            m = e.modifiers()
            state["press_mods"] = [n for f, n in ((QtCore.Qt.ShiftModifier, "shift"), (QtCore.Qt.ControlModifier, "ctrl"),
                                                  (QtCore.Qt.AltModifier, "alt"), (QtCore.Qt.MetaModifier, "super"))
                                   if m & f]
            state["press_button"] = {QtCore.Qt.LeftButton: 1, QtCore.Qt.MiddleButton: 2,
                                     QtCore.Qt.RightButton: 3}.get(e.button(), 0)
            state["presses"] += 1
            save()

        def mouseReleaseEvent(self, e):
            p = self.mapTo(self.window(), e.pos())
            state["release"] = [p.x(), p.y()]
            state["releases"] += 1
            save()

    class Window(QtWidgets.QWidget):
        def __init__(self):
            super().__init__()
            self.setWindowTitle(TITLE)
            self.resize(480, 360)
            box = QtWidgets.QVBoxLayout(self)
            self.editor = QtWidgets.QPlainTextEdit()
            self.editor.setFixedHeight(80)
            self.button = QtWidgets.QPushButton("Press me")
            self.area = Area()
            for w in (self.editor, self.button, self.area):
                box.addWidget(w)
            self.editor.textChanged.connect(self.changed)
            self.button.clicked.connect(self.clicked)

        def changed(self):
            state["text"] = self.editor.toPlainText()
            save()

        def clicked(self):
            state["clicks"] += 1
            save()

        def place(self):
            for name, w in (("entry", self.editor), ("button", self.button), ("area", self.area)):
                p = w.mapTo(self, QtCore.QPoint(0, 0))
                state["widgets"][name] = [p.x(), p.y(), w.width(), w.height()]
            save()

        def resizeEvent(self, e):
            self.place()

        def showEvent(self, e):
            self.place()
            self.editor.setFocus()

    app = QtWidgets.QApplication(["kelto-qt-probe"])
    app.setDesktopFileName("org.kelto.QtProbe")
    w = Window()
    w.show()
    app.exec_()


def gtk():
    import gi

    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, GLib, Gtk

    GLib.set_prgname("org.kelto.GtkCsdProbe" if CSD else "org.kelto.GtkProbe")
    win = Gtk.Window(title=TITLE)
    if CSD:
        bar = Gtk.HeaderBar(title=TITLE)
        bar.set_show_close_button(True)
        win.set_titlebar(bar)
    else:
        win.set_decorated(False)  # no client-side frame or shadow: the window's place is its content's
    win.set_default_size(480, 360)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
    entry = Gtk.Entry()
    button = Gtk.Button(label="Press me")
    area = Gtk.EventBox()
    area.set_name("area")
    css = Gtk.CssProvider()
    css.load_from_data(b"#area { background-color: #2080c0; }")
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    area.set_vexpand(True)
    area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                    Gdk.EventMask.SCROLL_MASK | Gdk.EventMask.SMOOTH_SCROLL_MASK)

    def changed(e):
        state["text"] = e.get_text()
        save()

    def clicked(_):
        state["clicks"] += 1
        save()

    def scrolled(_, event):
        if event.direction == Gdk.ScrollDirection.DOWN:
            state["scroll"] += 1
        elif event.direction == Gdk.ScrollDirection.UP:
            state["scroll"] -= 1
        elif event.direction == Gdk.ScrollDirection.LEFT:
            state["scroll_x"] -= 1
        elif event.direction == Gdk.ScrollDirection.RIGHT:
            state["scroll_x"] += 1
        elif event.direction == Gdk.ScrollDirection.SMOOTH:
            state["scroll"] += round(event.delta_y)
            state["scroll_x"] += round(event.delta_x)
        save()
        return True

    def at(event):
        p = area.translate_coordinates(win, round(event.x), round(event.y))
        return [p[0], p[1]]

    def pressed(_, event):
        if event.type != Gdk.EventType.BUTTON_PRESS:
            return True  # the double and triple presses GTK adds to the presses themselves
        state["press"] = at(event)
        state["press_mods"] = [n for m, n in ((Gdk.ModifierType.SHIFT_MASK, "shift"), (Gdk.ModifierType.CONTROL_MASK, "ctrl"),
                                              (Gdk.ModifierType.MOD1_MASK, "alt"), (Gdk.ModifierType.SUPER_MASK, "super"))
                               if event.state & m]
        state["press_button"] = event.button
        state["presses"] += 1
        save()
        return True

    def released(_, event):
        state["release"] = at(event)
        state["releases"] += 1
        save()
        return True

    def key_event(_, event):
        sign = "+" if event.type == Gdk.EventType.KEY_PRESS else "-"
        state["key_events"] = (state["key_events"] + [[sign + (Gdk.keyval_name(event.keyval) or "?"), event.time]])[-100:]
        save()
        return False

    def placed(*_):
        for name, w in (("entry", entry), ("button", button), ("area", area)):
            p = w.translate_coordinates(win, 0, 0)
            if p is None:
                return
            a = w.get_allocation()
            state["widgets"][name] = [p[0], p[1], a.width, a.height]
        save()

    entry.connect("changed", changed)
    button.connect("clicked", clicked)
    area.connect("scroll-event", scrolled)
    area.connect("button-press-event", pressed)
    area.connect("button-release-event", released)
    win.connect("size-allocate", placed)
    win.connect("key-press-event", key_event)
    win.connect("key-release-event", key_event)
    win.connect("destroy", Gtk.main_quit)
    box.pack_start(entry, False, False, 0)
    box.pack_start(button, False, False, 0)
    box.pack_start(area, True, True, 0)
    win.add(box)
    win.show_all()
    entry.grab_focus()
    Gtk.main()


qt() if KIND == "qt" else gtk()
