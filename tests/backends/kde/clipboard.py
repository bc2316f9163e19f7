#!/usr/bin/env python3
# The KDE tests' clipboard, as an X11 program (Qt 5 on xcb, through Xwayland) holds and reads it:
# `clipboard.py hold TEXT READY` owns CLIPBOARD with TEXT until it is stopped (writing READY once
# it does); `clipboard.py get` prints what CLIPBOARD holds, and exits 3 when it holds no text.
import sys

from PyQt5.QtCore import QTimer
from PyQt5.QtGui import QClipboard
from PyQt5.QtWidgets import QApplication

app = QApplication(sys.argv[:1])
board = app.clipboard()
if sys.argv[1] == "hold":
    board.setText(sys.argv[2], QClipboard.Clipboard)

    def ready():
        if board.ownsClipboard():
            with open(sys.argv[3], "w") as f:
                f.write("ready\n")
        else:
            QTimer.singleShot(20, ready)

    QTimer.singleShot(20, ready)
    app.exec_()
    sys.exit(0)
data = board.mimeData(QClipboard.Clipboard)
if data is None or not data.hasText():
    sys.exit(3)
sys.stdout.write(data.text())
