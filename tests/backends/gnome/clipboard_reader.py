#!/usr/bin/env python3
# An X11 program (Xlib through ctypes, on Xwayland) that reads CLIPBOARD as clipboard managers and
# snoopers do: `clipboard_reader.py poll MS LOG` asks for its text every MS milliseconds;
# `clipboard_reader.py late MS LOG` asks once, MS milliseconds after each change of its owner.
# A request left unanswered for 300 ms is given up, as a snooper gives it up, so that no lost
# answer stops the reading. Every text it is given is appended to LOG, one JSON string a line;
# "ready" is written to LOG.ready once it runs.
import ctypes
import json
import select
import sys
import time
from ctypes import POINTER, byref, c_char_p, c_int, c_long, c_ubyte, c_ulong, c_void_p

mode, ms, log = sys.argv[1], int(sys.argv[2]) / 1000.0, sys.argv[3]
x = ctypes.CDLL("libX11.so.6")
xfixes = ctypes.CDLL("libXfixes.so.3")
x.XOpenDisplay.restype = c_void_p
x.XOpenDisplay.argtypes = [c_char_p]
x.XDefaultRootWindow.restype = c_ulong
x.XDefaultRootWindow.argtypes = [c_void_p]
x.XCreateSimpleWindow.restype = c_ulong
x.XCreateSimpleWindow.argtypes = [c_void_p, c_ulong, c_int, c_int, c_int, c_int, c_int, c_ulong, c_ulong]
x.XInternAtom.restype = c_ulong
x.XInternAtom.argtypes = [c_void_p, c_char_p, c_int]
x.XConvertSelection.argtypes = [c_void_p, c_ulong, c_ulong, c_ulong, c_ulong, c_ulong]
x.XConnectionNumber.argtypes = [c_void_p]
x.XPending.argtypes = [c_void_p]
x.XNextEvent.argtypes = [c_void_p, c_void_p]
x.XFlush.argtypes = [c_void_p]
x.XFree.argtypes = [c_void_p]
x.XGetWindowProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_long, c_long, c_int, c_ulong, POINTER(c_ulong),
                                 POINTER(c_int), POINTER(c_ulong), POINTER(c_ulong), POINTER(POINTER(c_ubyte))]
xfixes.XFixesQueryExtension.argtypes = [c_void_p, POINTER(c_int), POINTER(c_int)]
xfixes.XFixesSelectSelectionInput.argtypes = [c_void_p, c_ulong, c_ulong, c_ulong]


class SelectionEvent(ctypes.Structure):
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int), ("display", c_void_p),
                ("requestor", c_ulong), ("selection", c_ulong), ("target", c_ulong), ("property", c_ulong),
                ("time", c_ulong)]


class Event(ctypes.Union):
    _fields_ = [("type", c_int), ("xselection", SelectionEvent), ("pad", c_long * 24)]


SELECTION_NOTIFY = 31
display = x.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
clipboard = x.XInternAtom(display, b"CLIPBOARD", 0)
utf8 = x.XInternAtom(display, b"UTF8_STRING", 0)
event_base, error_base = c_int(), c_int()
if not xfixes.XFixesQueryExtension(display, byref(event_base), byref(error_base)):
    sys.exit("no XFixes")
xfixes.XFixesSelectSelectionInput(display, window, clipboard, 1)  # XFixesSetSelectionOwnerNotifyMask
asked = {}  # property atom -> when
serial = 0


def ask():
    global serial
    serial += 1
    prop = x.XInternAtom(display, ("KELTO_READ_%d" % (serial % 64)).encode(), 0)
    x.XConvertSelection(display, clipboard, utf8, prop, window, 0)
    x.XFlush(display)
    asked[prop] = time.monotonic()


def got(prop):
    asked.pop(prop, None)
    kind, fmt, n, after = c_ulong(), c_int(), c_ulong(), c_ulong()
    data = POINTER(c_ubyte)()
    if x.XGetWindowProperty(display, window, prop, 0, 1 << 20, 1, 0, byref(kind), byref(fmt), byref(n), byref(after),
                            byref(data)) != 0 or not data:
        return
    text = ctypes.string_at(data, n.value).decode("utf-8", "replace")
    x.XFree(data)
    if text:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(text, ensure_ascii=False) + "\n")


with open(log + ".ready", "w") as f:
    f.write("ready\n")
fd = x.XConnectionNumber(display)
due = [time.monotonic()] if mode == "poll" else []
event = Event()
while True:
    now = time.monotonic()
    for prop, when in list(asked.items()):
        if now - when > 0.3:
            del asked[prop]
    if due and now >= due[0]:
        due.pop(0)
        if mode == "poll":
            if not asked:
                ask()
            due.append(now + ms)
        else:
            ask()
    wait = max(0.0, due[0] - time.monotonic()) if due else 0.1
    if not x.XPending(display):
        select.select([fd], [], [], min(wait, 0.1))
    while x.XPending(display):
        x.XNextEvent(display, byref(event))
        if event.type == SELECTION_NOTIFY:
            if event.xselection.property:
                got(event.xselection.property)
            else:  # refused: the answer names no property, and the last request is over
                asked.clear()
        elif event.type == event_base.value:  # XFixesSelectionNotify: the owner changed
            if mode == "late":
                due.append(time.monotonic() + ms)
                due.sort()
