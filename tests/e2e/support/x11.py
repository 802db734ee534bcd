#!/usr/bin/python3
"""The X11 side of the end-to-end tests (Debian's python3 with python3-xlib): the program's windows
as the X server and the window manager see them, real pointer and key input through XTEST, the
tray icon in an XEmbed system tray, and a stand-in desktop window.

Usage: x11.py windows             prints a JSON list of the application windows: {"title", "mapped"}
       x11.py shown TITLE         prints whether an application window named TITLE is mapped
       x11.py close TITLE         sends the application windows named TITLE the window manager's
                                  close request (WM_DELETE_WINDOW); exit 1 when there is none
       x11.py destroy TITLE       destroys the top-level windows named TITLE (those with a window
                                  type) from this client (XDestroyWindow, as `xdotool windowclose`
                                  does); exit 1 when there is none
       x11.py launches            watches the root window and prints one JSON line per startup
                                  notification message ({"startup": text}) and per request to
                                  activate a window ({"activate": id, "source": n, "time": t}),
                                  after a first line {"ready": true}; runs until killed
       x11.py state               prints one JSON object: whether a window manager runs, the client
                                  stacking (bottom first), the active window, and for every
                                  application window its id, name, state atoms, window types,
                                  desktop, input hint, mapped state and root geometry, and the
                                  size of the screen ("screen": {"w", "h"})
       x11.py activate ID         asks the window manager to activate (focus) a window
       x11.py wmstate ID add|remove STATE
                                  asks the window manager to add or remove a _NET_WM_STATE_ state
                                  of a window (as its window menu's "always on top" does)
       x11.py desktop             maps a full-screen window of type _NET_WM_WINDOW_TYPE_DESKTOP (a
                                  stand-in for a desktop's icon layer), prints its id and keeps it
                                  until standard input closes
       x11.py icon PID            prints the XEmbed icon window of process PID that sits in a system
                                  tray ({"window", "x", "y", "width", "height", "tray": the WM_CLASS
                                  of the top-level window it was embedded into}), or null
       x11.py tray                prints the window that owns the system tray selection, or null
       x11.py popups [TYPE]       prints a JSON list of the mapped windows of _NET_WM_WINDOW_TYPE_ +
                                  TYPE (POPUP_MENU when not given): {"window", "x", "y", "width", "height"}
       x11.py click X Y BUTTON    moves the pointer to (X, Y) and clicks BUTTON (1 left, 3 right)
       x11.py press BUTTON        presses BUTTON where the pointer is (and holds it)
       x11.py release BUTTON      releases BUTTON
       x11.py hover X Y           moves the pointer to (X, Y)
       x11.py pointer             prints where the pointer is: {"x", "y"} on the root window
       x11.py key KEYSYM          presses and releases a key (for example Escape)

Application windows are the named windows inside the root's children that are neither popups
(override-redirect) nor XEmbed icons: a program's menus, tooltips and tray icon carry its name as
their title too. Without a window manager a client window is a child of the root; with one, it
sits inside the manager's frame. A window that goes away meanwhile is skipped.
"""
import json
import sys

from Xlib import X, XK, Xatom, display
from Xlib.ext import xtest
from Xlib.protocol import event

d = display.Display()
root = d.screen().root
# Errors of requests without a reply (an event sent to a window that has just gone) are not ours.
d.set_error_handler(lambda *_: None)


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


def name_of(win):
    try:
        p = win.get_full_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"))
        if p is not None:
            v = p.value
            return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
        n = win.get_wm_name()
        return n if isinstance(n, str) else (n.decode("utf-8", "replace") if n else "")
    except Exception:
        return ""


def mapped(win):
    try:
        return win.get_attributes().map_state == X.IsViewable
    except Exception:
        return False


def embedded_icon(win):
    return prop(win, "_XEMBED_INFO") is not None


def app_windows():
    """The application windows, in the tree's order."""
    found = []

    def clients(win):
        for c in children(win):
            if name_of(c):
                if not embedded_icon(c):
                    found.append(c)
            else:
                clients(c)

    for top in children(root):
        try:
            if top.get_attributes().override_redirect or embedded_icon(top):
                continue
        except Exception:
            continue  # gone meanwhile
        if name_of(top):
            found.append(top)
        else:
            clients(top)
    return found


def named(title):
    return [w for w in app_windows() if name_of(w) == title]


def geometry(win):
    g = win.get_geometry()
    at = win.translate_coords(root, 0, 0)
    return {"window": win.id, "x": -at.x, "y": -at.y, "width": g.width, "height": g.height}


# ---- windows and the window manager -------------------------------------------------------

def atom_names(values):
    return [d.get_atom_name(v) for v in values or []]


def describe(win):
    try:
        attrs = win.get_attributes()
        geo = win.get_geometry()
        pos = win.translate_coords(root, 0, 0)
        hints = win.get_wm_hints()
    except Exception:
        return None
    return {
        "id": win.id,
        "name": name_of(win),
        "states": atom_names(prop(win, "_NET_WM_STATE", Xatom.ATOM)),
        "types": atom_names(prop(win, "_NET_WM_WINDOW_TYPE", Xatom.ATOM)),
        "desktop": (prop(win, "_NET_WM_DESKTOP", Xatom.CARDINAL) or [None])[0],
        "input": None if hints is None or not (hints.flags & 1) else bool(hints.input),
        "mapped": attrs.map_state == X.IsViewable,
        "x": -pos.x,
        "y": -pos.y,
        "w": geo.width,
        "h": geo.height,
    }


def state():
    wm = prop(root, "_NET_SUPPORTING_WM_CHECK", Xatom.WINDOW)
    return {
        "wm": bool(wm and wm[0]),
        "stacking": prop(root, "_NET_CLIENT_LIST_STACKING", Xatom.WINDOW) or [],
        "active": (prop(root, "_NET_ACTIVE_WINDOW", Xatom.WINDOW) or [0])[0],
        "windows": [w for w in (describe(x) for x in app_windows()) if w],
        "screen": {"w": d.screen().width_in_pixels, "h": d.screen().height_in_pixels},
    }


def close(title):
    wins = named(title)
    if not wins:
        sys.exit("no window titled " + title)
    for win in wins:
        msg = event.ClientMessage(window=win, client_type=atom("WM_PROTOCOLS"),
                                  data=(32, [atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        win.send_event(msg, event_mask=0)
    d.sync()


def destroy(title):
    # The toplevels only: GDK's client leader window carries the program's name as well.
    wins = [w for w in named(title) if prop(w, "_NET_WM_WINDOW_TYPE", Xatom.ATOM)]
    if not wins:
        sys.exit("no window titled " + title)
    for win in wins:
        win.destroy()
    d.sync()


def launches():
    """Startup notification messages come to the root in pieces of 20 bytes (the first of type
    _NET_STARTUP_INFO_BEGIN, the rest _NET_STARTUP_INFO), each sender's text ending with a NUL;
    activation requests are single messages to the root."""
    begin, more, active = atom("_NET_STARTUP_INFO_BEGIN"), atom("_NET_STARTUP_INFO"), atom("_NET_ACTIVE_WINDOW")
    root.change_attributes(event_mask=X.PropertyChangeMask | X.SubstructureNotifyMask)
    d.sync()
    print(json.dumps({"ready": True}), flush=True)
    pending = {}
    while True:
        e = d.next_event()
        if e.type != X.ClientMessage:
            continue
        if e.client_type == active:
            fmt, data = e.data
            print(json.dumps({"activate": e.window.id, "source": data[0], "time": data[1]}), flush=True)
            continue
        if e.client_type not in (begin, more):
            continue
        fmt, data = e.data
        key = e.window.id
        if e.client_type == begin:
            pending[key] = b""
        elif key not in pending:
            continue
        chunk = bytes(data)
        end = chunk.find(b"\0")
        pending[key] += chunk if end < 0 else chunk[:end]
        if end >= 0:
            print(json.dumps({"startup": pending.pop(key).decode("utf-8", "replace")}, ensure_ascii=False), flush=True)


def activate(xid):
    win = d.create_resource_object("window", xid)
    ev = event.ClientMessage(window=win, client_type=atom("_NET_ACTIVE_WINDOW"), data=(32, [2, X.CurrentTime, 0, 0, 0]))
    root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    d.sync()


def wm_state(xid, action, name):
    """Asks the window manager to add or remove a _NET_WM_STATE state, as its own window menu does."""
    win = d.create_resource_object("window", xid)
    ev = event.ClientMessage(window=win, client_type=atom("_NET_WM_STATE"),
                             data=(32, [1 if action == "add" else 0, atom(name), 0, 2, 0]))
    root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    d.sync()


def desktop():
    s = d.screen()
    win = root.create_window(0, 0, s.width_in_pixels, s.height_in_pixels, 0, s.root_depth, X.InputOutput,
                             X.CopyFromParent, background_pixel=0x2b3a55, event_mask=X.ExposureMask)
    win.set_wm_name("stand-in desktop")
    win.change_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, b"stand-in desktop")
    win.change_property(atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32, [atom("_NET_WM_WINDOW_TYPE_DESKTOP")])
    win.map()
    d.sync()
    print(win.id, flush=True)
    sys.stdin.read()
    win.destroy()
    d.sync()


# ---- the system tray and popups -----------------------------------------------------------

def top_level(win):
    while True:
        parent = win.query_tree().parent
        if parent is None or parent.id == root.id:
            return win
        win = parent


def find_icon(pid):
    for win in walk(root):
        if not embedded_icon(win) or prop(win, "_NET_WM_PID", Xatom.CARDINAL) != [pid]:
            continue
        if win.query_tree().parent.id == root.id or not mapped(win):
            continue  # not embedded (yet)
        tray = top_level(win)
        info = geometry(win)
        cls = tray.get_wm_class()
        info["tray"] = list(cls) if cls else None
        return info
    return None


def popups(kind):
    wanted = atom("_NET_WM_WINDOW_TYPE_" + kind)
    return [geometry(w) for w in children(root)
            if mapped(w) and wanted in (prop(w, "_NET_WM_WINDOW_TYPE", Xatom.ATOM) or [])]


# ---- input --------------------------------------------------------------------------------

def click(x, y, button):
    xtest.fake_input(d, X.MotionNotify, x=x, y=y)
    d.sync()
    xtest.fake_input(d, X.ButtonPress, button)
    d.sync()
    xtest.fake_input(d, X.ButtonRelease, button)
    d.sync()


def button(kind, number):
    xtest.fake_input(d, kind, number)
    d.sync()


def hover(x, y):
    xtest.fake_input(d, X.MotionNotify, x=x, y=y)
    d.sync()


def key(keysym):
    code = d.keysym_to_keycode(XK.string_to_keysym(keysym))
    xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyRelease, code)
    d.sync()


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "windows":
        print(json.dumps([{"title": name_of(w), "mapped": mapped(w)} for w in app_windows()], ensure_ascii=False))
    elif cmd == "shown":
        print(json.dumps(any(mapped(w) for w in named(args[0]))))
    elif cmd == "close":
        close(args[0])
    elif cmd == "destroy":
        destroy(args[0])
    elif cmd == "launches":
        launches()
    elif cmd == "press":
        button(X.ButtonPress, int(args[0]))
    elif cmd == "release":
        button(X.ButtonRelease, int(args[0]))
    elif cmd == "state":
        print(json.dumps(state(), ensure_ascii=False))
    elif cmd == "activate":
        activate(int(args[0], 0))
    elif cmd == "wmstate":
        wm_state(int(args[0], 0), args[1], args[2])
    elif cmd == "desktop":
        desktop()
    elif cmd == "icon":
        print(json.dumps(find_icon(int(args[0]))))
    elif cmd == "tray":
        owner = d.get_selection_owner(atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen()))
        print(json.dumps(owner.id if owner else None))
    elif cmd == "popups":
        print(json.dumps(popups(args[0] if args else "POPUP_MENU")))
    elif cmd == "click":
        click(int(args[0]), int(args[1]), int(args[2]))
    elif cmd == "hover":
        hover(int(args[0]), int(args[1]))
    elif cmd == "pointer":
        at = root.query_pointer()
        print(json.dumps({"x": at.root_x, "y": at.root_y}))
    elif cmd == "key":
        key(args[0])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
