#!/usr/bin/env python3
"""Sends a window manager's close request (WM_DELETE_WINDOW) to the X window with a title.

Usage: xclose.py TITLE         close request to the top-level window named TITLE
       xclose.py --list        print the titles of all named windows and whether they are mapped
Exit 0 when a window got the request, 1 when none has that title.

Only application windows count: pop-up menus and tooltips (override-redirect) and tray icons
(XEmbed clients) carry the program's name as their title too, and are skipped. A window that
goes away while the tree is walked is skipped as well (its X error is ignored)."""
import ctypes
import ctypes.util
import sys

x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = Window
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = Atom
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                         ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                 ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XFree.argtypes = [ctypes.c_void_p]

# Windows come and go while the tree is walked (menus, tooltips): a request on one that is gone
# fails with BadWindow, which would otherwise end the process.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = ERROR_HANDLER(lambda display, event: 0)
x.XSetErrorHandler.argtypes = [ERROR_HANDLER]
x.XSetErrorHandler(_ignore_errors)

dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit("cannot open display")
NET_WM_NAME = x.XInternAtom(dpy, b"_NET_WM_NAME", 0)
UTF8 = x.XInternAtom(dpy, b"UTF8_STRING", 0)
WM_PROTOCOLS = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
WM_DELETE = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
XEMBED_INFO = x.XInternAtom(dpy, b"_XEMBED_INFO", 0)
ANY_TYPE = 0


def title(w):
    t, f, n, left = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if x.XGetWindowProperty(dpy, w, NET_WM_NAME, 0, 1024, 0, UTF8, ctypes.byref(t), ctypes.byref(f),
                            ctypes.byref(n), ctypes.byref(left), ctypes.byref(data)) != 0 or not data.value:
        return None
    s = ctypes.string_at(data.value, n.value).decode("utf-8", "replace")
    x.XFree(data)
    return s


def children(w):
    root, parent = Window(), Window()
    kids = ctypes.POINTER(Window)()
    n = ctypes.c_uint()
    if not x.XQueryTree(dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n)):
        return []
    out = [kids[i] for i in range(n.value)]
    if kids:
        x.XFree(kids)
    return out


def walk(w):
    for c in children(w):
        yield c
        yield from walk(c)


def attributes(w):
    a = XWindowAttributes()
    if not x.XGetWindowAttributes(dpy, w, ctypes.byref(a)):
        return None
    return a


def mapped(w):
    a = attributes(w)
    return a is not None and a.map_state == 2


def has_property(w, atom):
    t, f, n, left = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if x.XGetWindowProperty(dpy, w, atom, 0, 1, 0, ANY_TYPE, ctypes.byref(t), ctypes.byref(f),
                            ctypes.byref(n), ctypes.byref(left), ctypes.byref(data)) != 0:
        return False
    if data.value:
        x.XFree(data)
    return t.value != 0


def application_window(w):
    a = attributes(w)
    return a is not None and not a.override_redirect and not has_property(w, XEMBED_INFO)


root = x.XDefaultRootWindow(dpy)
if sys.argv[1:] == ["--list"]:
    for w in walk(root):
        t = title(w)
        if t and application_window(w):
            print(f"{t}\t{'mapped' if mapped(w) else 'unmapped'}")
    sys.exit(0)

want = sys.argv[1]
hit = False
for w in walk(root):
    if title(w) == want and application_window(w):
        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = w
        ev.xclient.message_type = WM_PROTOCOLS
        ev.xclient.format = 32
        ev.xclient.data[0] = WM_DELETE
        ev.xclient.data[1] = 0  # CurrentTime
        x.XSendEvent(dpy, w, 0, 0, ctypes.byref(ev))
        hit = True
x.XFlush(dpy)
sys.exit(0 if hit else 1)
