#!/usr/bin/python3
"""A small window for the accessibility tests: a button that writes to a label, an entry and a
check box, in GTK 3, GTK 4 or Qt 5.

probe_app.py gtk3|gtk4|qt5 TITLE [--many N] [--name NAME] [--long-name N]
  --many N       N further buttons ("Item 0" ...), for the benchmark's large tree.
  --name NAME    the name the application gives itself (GTK; "probe-gtk3" and so on otherwise).
  --long-name N  one further button whose accessible name has N characters: "H"s, "a"s, "Save".
GTK 3 and Qt place their window at 230,170 (GTK 4 cannot: the tests move it); SIGUSR1 rebuilds the window's widgets (their elements go stale); "ready" is printed on stdout
once the window is shown.
"""
import os
import signal
import sys

kit, title = sys.argv[1], sys.argv[2]
many = int(sys.argv[sys.argv.index("--many") + 1]) if "--many" in sys.argv else 0
name = sys.argv[sys.argv.index("--name") + 1] if "--name" in sys.argv else "probe-" + kit
long_name = int(sys.argv[sys.argv.index("--long-name") + 1]) if "--long-name" in sys.argv else 0
presses = [0]


def announce():
    print("ready", flush=True)
    return False


if kit in ("gtk3", "gtk4"):
    import gi
    gi.require_version("Gtk", "3.0" if kit == "gtk3" else "4.0")
    from gi.repository import GLib, Gtk

    def build(win):
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
        label = Gtk.Label(label="idle")
        button = Gtk.Button(label="Press me")

        def pressed(_b):
            presses[0] += 1
            label.set_text("pressed %d" % presses[0])
        button.connect("clicked", pressed)
        entry = Gtk.Entry()
        check = Gtk.CheckButton(label="Option")
        widgets = [button, label, entry, check]
        if long_name:
            half = long_name // 2
            text = "H" * half + "a" * (long_name - half - 4) + "Save"
            # Named through its accessible (GTK 3), not shown: a label that long is not drawn.
            long_button = Gtk.Button(label="Long")
            if kit == "gtk3":
                long_button.get_accessible().set_name(text)
            else:
                long_button.set_label(text)
            widgets.append(long_button)
        if many:
            grid = Gtk.FlowBox() if False else Gtk.Grid()
            for i in range(many):
                grid.attach(Gtk.Button(label="Item %d" % i), i % 20, i // 20, 1, 1)
            widgets.append(grid)
        for w in widgets:
            if kit == "gtk3":
                box.pack_start(w, False, False, 0)
            else:
                box.append(w)
        if kit == "gtk3":
            win.add(box)
            box.show_all()
        else:
            win.set_child(box)

    def rebuild(win):
        if kit == "gtk3":
            win.remove(win.get_child())
        else:
            win.set_child(None)
        build(win)
        return False

    if kit == "gtk3":
        GLib.set_prgname(name)
        win = Gtk.Window(title=title)
        win.set_default_size(320, 200)
        win.move(230, 170)
        win.connect("destroy", Gtk.main_quit)
        build(win)
        win.show_all()
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: rebuild(win) or True)
        GLib.timeout_add(300, announce)
        Gtk.main()
    else:
        GLib.set_prgname(name)
        loop = GLib.MainLoop()
        win = Gtk.Window(title=title)
        win.set_default_size(320, 200)
        win.connect("close-request", lambda *_: loop.quit() or False)
        build(win)
        win.present()
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: rebuild(win) or True)
        GLib.timeout_add(300, announce)
        loop.run()
else:
    os.environ.setdefault("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1")
    from PyQt5 import QtCore, QtWidgets
    app = QtWidgets.QApplication([sys.argv[0]])
    app.setApplicationName("probe-qt5")
    win = QtWidgets.QWidget()
    win.setWindowTitle(title)
    win.resize(320, 200)
    win.move(230, 170)

    def build():
        old = win.layout()
        if old is not None:
            QtWidgets.QWidget().setLayout(old)  # hands the old layout and its widgets away
        layout = QtWidgets.QVBoxLayout(win)
        label = QtWidgets.QLabel("idle")
        button = QtWidgets.QPushButton("Press me")

        def pressed():
            presses[0] += 1
            label.setText("pressed %d" % presses[0])
        button.clicked.connect(pressed)
        entry = QtWidgets.QLineEdit()
        check = QtWidgets.QCheckBox("Option")
        for w in (button, label, entry, check):
            layout.addWidget(w)
        for i in range(many):
            layout.addWidget(QtWidgets.QPushButton("Item %d" % i))

    build()
    win.show()
    signal.signal(signal.SIGUSR1, lambda *_: QtCore.QTimer.singleShot(0, build))
    ticker = QtCore.QTimer()
    ticker.start(100)  # lets Python see signals while Qt waits
    ticker.timeout.connect(lambda: None)
    QtCore.QTimer.singleShot(300, announce)
    app.exec_()
