#!/usr/bin/python3
"""The X11 side of the tray's end-to-end tests (Debian's python3 with python3-xlib): finds a
program's icon in an XEmbed system tray, sends real pointer and key input through XTEST and
lists the popup menus on screen.

Usage: x11_tray.py icon PID            prints one JSON object: the XEmbed icon window of process
                                       PID that sits in a system tray ({"window", "x", "y",
                                       "width", "height", "tray": the WM_CLASS of the top-level
                                       window it was embedded into}), or null
       x11_tray.py click X Y BUTTON    moves the pointer to (X, Y) and clicks BUTTON (1 left, 3 right)
       x11_tray.py hover X Y           moves the pointer to (X, Y)
       x11_tray.py key KEYSYM          presses and releases a key (for example Escape)
       x11_tray.py popups [TYPE]       prints a JSON list of the mapped windows of _NET_WM_WINDOW_TYPE_
                                       + TYPE (POPUP_MENU when not given): {"window", "x", "y",
                                       "width", "height"}
       x11_tray.py tray                prints the window that owns the system tray selection, or null
       x11_tray.py shown TITLE         prints whether an application window named TITLE is mapped
       x11_tray.py close TITLE         sends the application windows named TITLE the window
                                       manager's close request; exit 1 when there is none
Application windows are the top-level windows that are neither popups (override-redirect) nor
XEmbed icons: a program's menus and tray icon carry its name as their title too.
"""
import json
import sys

from Xlib import X, XK, Xatom, display
from Xlib.ext import xtest
from Xlib.protocol import event

d = display.Display()
root = d.screen().root


def atom(name):
    return d.intern_atom(name)


def prop(win, name, kind=X.AnyPropertyType):
    try:
        p = win.get_full_property(atom(name), kind)
    except Exception:
        return None
    return list(p.value) if p is not None else None


def children(win):
    try:
        return win.query_tree().children
    except Exception:
        return []


def walk(win):
    yield win
    for c in children(win):
        yield from walk(c)


def geometry(win):
    g = win.get_geometry()
    at = win.translate_coords(root, 0, 0)
    return {"window": win.id, "x": -at.x, "y": -at.y, "width": g.width, "height": g.height}


def top_level(win):
    while True:
        parent = win.query_tree().parent
        if parent is None or parent.id == root.id:
            return win
        win = parent


def mapped(win):
    try:
        return win.get_attributes().map_state == X.IsViewable
    except Exception:
        return False


def find_icon(pid):
    for win in walk(root):
        if prop(win, "_XEMBED_INFO") is None or prop(win, "_NET_WM_PID", Xatom.CARDINAL) != [pid]:
            continue
        if win.query_tree().parent.id == root.id or not mapped(win):
            continue  # not embedded (yet)
        tray = top_level(win)
        info = geometry(win)
        cls = tray.get_wm_class()
        info["tray"] = list(cls) if cls else None
        return info
    return None


def app_windows(title):
    want = title.encode()
    found = []
    for win in children(root):
        try:
            if win.get_attributes().override_redirect or prop(win, "_XEMBED_INFO") is not None:
                continue
            # Without a window manager the client window is the root's child; with one, below its frame.
            for w in walk(win):
                name = w.get_full_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"))
                if name is not None and bytes(name.value) == want and prop(w, "_XEMBED_INFO") is None:
                    found.append(w)
        except Exception:
            continue  # gone meanwhile
    return found


def popups(kind):
    wanted = atom("_NET_WM_WINDOW_TYPE_" + kind)
    return [geometry(w) for w in children(root)
            if mapped(w) and wanted in (prop(w, "_NET_WM_WINDOW_TYPE", Xatom.ATOM) or [])]


def main(argv):
    cmd = argv[1]
    if cmd == "icon":
        print(json.dumps(find_icon(int(argv[2]))))
    elif cmd == "click":
        x, y, button = int(argv[2]), int(argv[3]), int(argv[4])
        xtest.fake_input(d, X.MotionNotify, x=x, y=y)
        d.sync()
        xtest.fake_input(d, X.ButtonPress, button)
        d.sync()
        xtest.fake_input(d, X.ButtonRelease, button)
        d.sync()
    elif cmd == "hover":
        xtest.fake_input(d, X.MotionNotify, x=int(argv[2]), y=int(argv[3]))
        d.sync()
    elif cmd == "key":
        code = d.keysym_to_keycode(XK.string_to_keysym(argv[2]))
        xtest.fake_input(d, X.KeyPress, code)
        xtest.fake_input(d, X.KeyRelease, code)
        d.sync()
    elif cmd == "popups":
        print(json.dumps(popups(argv[2] if len(argv) > 2 else "POPUP_MENU")))
    elif cmd == "shown":
        print(json.dumps(any(mapped(w) for w in app_windows(argv[2]))))
    elif cmd == "close":
        wins = app_windows(argv[2])
        if not wins:
            sys.exit("no window titled " + argv[2])
        for win in wins:
            msg = event.ClientMessage(window=win, client_type=atom("WM_PROTOCOLS"),
                                      data=(32, [atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
            win.send_event(msg, event_mask=0)
        d.sync()
    elif cmd == "tray":
        owner = d.get_selection_owner(atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen()))
        print(json.dumps(owner.id if owner else None))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
