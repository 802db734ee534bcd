#!/usr/bin/python3
"""The X11 side of the widget's end-to-end test (Debian's python3 with python3-xlib).

Usage: x11_desktop.py desktop          maps a full-screen window of type _NET_WM_WINDOW_TYPE_DESKTOP
                                       (a stand-in for a desktop's icon layer), prints its id and
                                       keeps it until standard input closes
       x11_desktop.py state            prints one JSON object: whether a window manager runs, the
                                       client stacking (bottom first), the active window, and for
                                       every named top-level window its id, state atoms, window
                                       types, input hint, mapped state and root geometry
       x11_desktop.py activate ID      asks the window manager to activate (focus) a window
"""
import json
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
root = d.screen().root


def atom(name):
    return d.intern_atom(name)


def prop(win, name, kind=Xatom.ATOM):
    try:
        p = win.get_full_property(atom(name), kind)
    except Exception:
        return None
    return list(p.value) if p is not None else None


def atom_names(values):
    return [d.get_atom_name(v) for v in values or []]


def name_of(win):
    try:
        p = win.get_full_property(atom('_NET_WM_NAME'), atom('UTF8_STRING'))
        if p is not None:
            v = p.value
            return v.decode('utf-8', 'replace') if isinstance(v, bytes) else str(v)
        n = win.get_wm_name()
        return n if isinstance(n, str) else (n.decode('utf-8', 'replace') if n else '')
    except Exception:
        return ''


def client_windows(win, out):
    """Windows below `win` that carry a name (the clients inside a manager's frames)."""
    try:
        children = win.query_tree().children
    except Exception:
        return
    for c in children:
        if name_of(c):
            out.append(c)
        else:
            client_windows(c, out)


def describe(win):
    try:
        attrs = win.get_attributes()
        geo = win.get_geometry()
        pos = win.translate_coords(root, 0, 0)
        hints = win.get_wm_hints()
    except Exception:
        return None
    return {
        'id': win.id,
        'name': name_of(win),
        'states': atom_names(prop(win, '_NET_WM_STATE')),
        'types': atom_names(prop(win, '_NET_WM_WINDOW_TYPE')),
        'desktop': (prop(win, '_NET_WM_DESKTOP', Xatom.CARDINAL) or [None])[0],
        'input': None if hints is None or not (hints.flags & 1) else bool(hints.input),
        'mapped': attrs.map_state == X.IsViewable,
        'x': -pos.x,
        'y': -pos.y,
        'w': geo.width,
        'h': geo.height,
    }


def state():
    wm = prop(root, '_NET_SUPPORTING_WM_CHECK', Xatom.WINDOW)
    stacking = prop(root, '_NET_CLIENT_LIST_STACKING', Xatom.WINDOW) or []
    active = (prop(root, '_NET_ACTIVE_WINDOW', Xatom.WINDOW) or [0])[0]
    found = []
    client_windows(root, found)
    windows = [w for w in (describe(x) for x in found) if w]
    print(json.dumps({'wm': bool(wm and wm[0]), 'stacking': stacking, 'active': active, 'windows': windows}, ensure_ascii=False))


def desktop():
    s = d.screen()
    win = root.create_window(0, 0, s.width_in_pixels, s.height_in_pixels, 0, s.root_depth, X.InputOutput,
                             X.CopyFromParent, background_pixel=0x2b3a55, event_mask=X.ExposureMask)
    win.set_wm_name('stand-in desktop')
    win.change_property(atom('_NET_WM_NAME'), atom('UTF8_STRING'), 8, b'stand-in desktop')
    win.change_property(atom('_NET_WM_WINDOW_TYPE'), Xatom.ATOM, 32, [atom('_NET_WM_WINDOW_TYPE_DESKTOP')])
    win.map()
    d.sync()
    print(win.id, flush=True)
    sys.stdin.read()
    win.destroy()
    d.sync()


def activate(xid):
    win = d.create_resource_object('window', xid)
    ev = event.ClientMessage(window=win, client_type=atom('_NET_ACTIVE_WINDOW'),
                             data=(32, [2, X.CurrentTime, 0, 0, 0]))
    root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    d.sync()


if __name__ == '__main__':
    cmd = sys.argv[1] if len(sys.argv) > 1 else 'state'
    if cmd == 'desktop':
        desktop()
    elif cmd == 'activate':
        activate(int(sys.argv[2], 0))
    else:
        state()
