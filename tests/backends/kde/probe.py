#!/usr/bin/env python3
# The KDE tests' windows, one toolkit each: `probe.py qt STATE TITLE` is a Qt 5 editor,
# `probe.py gtk STATE TITLE` a GTK 3 entry, both native Wayland clients of KWin. Each has its text
# field on top, a button that counts its clicks and an area of a known colour (#2080c0) that
# counts scroll steps and notes where a drag pressed and released (window coordinates). Every
# change, and the widgets' places in the window, is written at once to STATE, replaced
# atomically. `probe.py gtk STATE TITLE --csd` draws its own title bar and shadow (client-side
# decorations) as GTK applications with a header bar do.
import json
import os
import sys

KIND, STATE, TITLE = sys.argv[1], sys.argv[2], sys.argv[3]
CSD = "--csd" in sys.argv[4:]
state = {"text": "", "clicks": 0, "scroll": 0, "press": None, "release": None, "widgets": {}}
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
            save()

        def mousePressEvent(self, e):
            p = self.mapTo(self.window(), e.pos())
            state["press"] = [p.x(), p.y()]
            save()

        def mouseReleaseEvent(self, e):
            p = self.mapTo(self.window(), e.pos())
            state["release"] = [p.x(), p.y()]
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
        elif event.direction == Gdk.ScrollDirection.SMOOTH:
            state["scroll"] += round(event.delta_y)
        save()
        return True

    def at(event):
        p = area.translate_coordinates(win, round(event.x), round(event.y))
        return [p[0], p[1]]

    def pressed(_, event):
        state["press"] = at(event)
        save()
        return True

    def released(_, event):
        state["release"] = at(event)
        save()
        return True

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
    win.connect("destroy", Gtk.main_quit)
    box.pack_start(entry, False, False, 0)
    box.pack_start(button, False, False, 0)
    box.pack_start(area, True, True, 0)
    win.add(box)
    win.show_all()
    entry.grab_focus()
    Gtk.main()


qt() if KIND == "qt" else gtk()
