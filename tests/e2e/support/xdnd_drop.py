#!/usr/bin/python3
"""Drops files onto an X11 window the way a file manager does: an XDND (version 5) drag source
offering text/uri-list (Debian's python3 with python3-xlib).

Usage: xdnd_drop.py TITLE PATH...   drags PATH... (as file: URIs) onto the middle of the top-level
                                    window named TITLE and drops them there; prints one JSON
                                    object {"accepted": bool, "requests": [targets asked for]}
                                    once the target says it finished, exit 1 on a timeout.
"""
import json
import pathlib
import select
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

TIMEOUT = 20.0

d = display.Display()
root = d.screen().root


def atom(name):
    return d.intern_atom(name)


def drop_target(title):
    """The mapped window named TITLE that takes drops (a program has hidden windows of its name too)."""
    want = title.encode()
    stack = list(root.query_tree().children)
    while stack:
        w = stack.pop()
        try:
            p = w.get_full_property(atom("_NET_WM_NAME"), atom("UTF8_STRING"))
            if (p is not None and bytes(p.value) == want and w.get_attributes().map_state == X.IsViewable
                    and w.get_full_property(atom("XdndAware"), X.AnyPropertyType) is not None):
                return w
            stack.extend(w.query_tree().children)
        except Exception:
            continue  # gone meanwhile
    return None


def main(title, paths):
    target = drop_target(title)
    if target is None:
        sys.exit(f"no mapped window titled {title} takes drops (XdndAware)")
    uri_list = "".join(pathlib.Path(p).as_uri() + "\r\n" for p in paths).encode()
    uri_type = atom("text/uri-list")
    targets_atom = atom("TARGETS")
    selection = atom("XdndSelection")

    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
    # A server timestamp for the selection (from a property change of our own window).
    source.change_property(atom("_MIRV_DND_TIME"), Xatom.STRING, 8, b"")
    d.flush()
    now = X.CurrentTime
    while now == X.CurrentTime:
        e = d.next_event()
        if e.type == X.PropertyNotify and e.window.id == source.id:
            now = e.time
    source.set_selection_owner(selection, now)

    geometry = target.get_geometry()
    at = target.translate_coords(root, 0, 0)
    x, y = -at.x + geometry.width // 2, -at.y + geometry.height // 2

    def send(kind, data):
        msg = event.ClientMessage(window=target, client_type=atom(kind), data=(32, data))
        target.send_event(msg, event_mask=0)
        d.flush()

    send("XdndEnter", [source.id, 5 << 24, uri_type, 0, 0])
    send("XdndPosition", [source.id, 0, (x << 16) | y, now, atom("XdndActionCopy")])

    requests = []
    dropped = False
    positions = 1
    deadline = time.monotonic() + TIMEOUT
    next_position = time.monotonic() + 0.2
    while time.monotonic() < deadline:
        if not d.pending_events():
            wait = max(0.0, min(deadline, next_position) - time.monotonic())
            select.select([d.fileno()], [], [], wait)
        if not d.pending_events():
            if not dropped and time.monotonic() >= next_position:
                # Not accepted yet (the target may still be reading the data): move again.
                positions += 1
                send("XdndPosition", [source.id, 0, (x << 16) | y, now, atom("XdndActionCopy")])
                next_position = time.monotonic() + 0.2
            continue
        e = d.next_event()
        if e.type == X.SelectionRequest:
            requests.append(d.get_atom_name(e.target))
            requestor = d.create_resource_object("window", e.requestor)
            prop = e.property or e.target
            if e.target == uri_type:
                requestor.change_property(prop, uri_type, 8, uri_list)
            elif e.target == targets_atom:
                requestor.change_property(prop, Xatom.ATOM, 32, [targets_atom, uri_type])
            else:
                prop = X.NONE
            reply = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                          target=e.target, property=prop)
            requestor.send_event(reply, event_mask=0)
            d.flush()
        elif e.type == X.ClientMessage and e.client_type == atom("XdndStatus"):
            accepted = bool(e.data[1][1] & 1)
            if accepted and not dropped:
                dropped = True
                send("XdndDrop", [source.id, 0, now, 0, 0])
        elif e.type == X.ClientMessage and e.client_type == atom("XdndFinished"):
            print(json.dumps({"accepted": bool(e.data[1][1] & 1), "requests": requests, "positions": positions}))
            return 0
    print(json.dumps({"timeout": True, "dropped": dropped, "requests": requests}))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
