#!/usr/bin/python3
"""Stand-in tray host for end-to-end tests: owns org.kde.StatusNotifierWatcher on the session
bus, records the items that register, and lets a test read an item's properties and menu, click
the icon and pick a menu entry the way a tray would.

Requests (one JSON line each on stdin, see dbus_stand_in.py):
  {"op": "items"}                        -> {"items": [{"service", "path"}]}
  {"op": "item"}                         -> the last registered item: {"service", "path", "title",
                                            "id", "status", "category", "itemIsMenu", "iconName",
                                            "iconPixmaps": [[width, height, byte count]],
                                            "tooltip": {"iconName", "title", "text"},
                                            "newToolTips" (NewToolTip signals seen),
                                            "menuPath", "revision", "menu": [entry]}
                                            entry: {"id", "label", "enabled", "visible", "type",
                                            "toggleType", "toggleState", "children": [entry]}
  {"op": "pixmap", "size": 16}            -> {"width", "height", "argb": [bytes]} of that size
  {"op": "click", "label": "完成这条"}    -> sends dbusmenu Event(id, "clicked", <int32 0>, 0) to the
  {"op": "click", "menuId": 3}              entry; refused for a disabled entry unless "force": true;
  {"op": "click", "menuId": 3, "asRead": true}  the id of a layout read before, sent as it is
                                            (a host that shows a menu it has not read again)
  {"op": "activate", "x": 5, "y": 6}      -> the item's Activate(x, y) (0, 0 when not given);
  {"op": "secondary"} / {"op": "context"}   SecondaryActivate / ContextMenu likewise
  {"op": "host", "registered": false}     -> the watcher has a host to show its items, or not
                                            (IsStatusNotifierHostRegistered, with the signal
                                            StatusNotifierHostRegistered or ...Unregistered);
                                            it has one from the start
Record file entries: {"event": "item-registered" | "item-unregistered" | "host-registered", ...}.

Usage: sni_watcher.py [--record FILE]"""
import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from dbus_stand_in import StandIn, to_plain  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = f"""<node><interface name="{WATCHER}">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

svc = StandIn("Stand-in StatusNotifier watcher")
items = []  # [{"service", "path", "watch", "signal", "newToolTips"}]
host = {"registered": True}  # this process is the host too, unless told otherwise


def item_key(item):
    return item["service"] + item["path"]


def on_vanished(conn, name):
    for item in [i for i in items if i["service"] == name]:
        items.remove(item)
        Gio.bus_unwatch_name(item["watch"])
        svc.connection.signal_unsubscribe(item["signal"])
        svc.emit(WATCHER_PATH, WATCHER, "StatusNotifierItemUnregistered", GLib.Variant("(s)", (item_key(item),)))
        svc.record(event="item-unregistered", service=item["service"], path=item["path"])


def method_call(sender, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (arg,) = params
        # Items register either with their object path (the sender is the service) or with a
        # bus name (the object then sits at /StatusNotifierItem).
        service, path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        if not any(i["service"] == service and i["path"] == path for i in items):
            item = {"service": service, "path": path, "newToolTips": 0}
            item["watch"] = Gio.bus_watch_name_on_connection(
                svc.connection, service, Gio.BusNameWatcherFlags.NONE, None, on_vanished)

            def on_new_tooltip(*_args, item=item):
                item["newToolTips"] += 1

            item["signal"] = svc.connection.signal_subscribe(
                service, ITEM, "NewToolTip", path, None, Gio.DBusSignalFlags.NONE, on_new_tooltip)
            items.append(item)
            svc.emit(WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item_key(item),)))
            svc.record(event="item-registered", service=service, path=path)
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierHost":
        svc.emit(WATCHER_PATH, WATCHER, "StatusNotifierHostRegistered", None)
        svc.record(event="host-registered", service=params[0])
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def get_property(prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [item_key(i) for i in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host["registered"])
    if prop == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


# How long a call to the item may take to be answered: a program busy starting its pages on a
# loaded machine answers late, and a late answer is still its answer.
CALL_TIMEOUT_MS = 120_000


def call(service, path, interface, method, params, reply_type=None):
    return svc.connection.call_sync(service, path, interface, method, params,
                                    GLib.VariantType(reply_type) if reply_type else None,
                                    Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)


def remote_error(error):
    """The D-Bus name of an error the other side (or the bus) answered, or None."""
    return Gio.DBusError.get_remote_error(error) if Gio.DBusError.is_remote_error(error) else None


def item_variant(item, name):
    """The item's property `name`; None when the item has no such property. Any other failure
    (no answer, the item gone) fails the request, so that the test asks again or says why."""
    try:
        return call(item["service"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (ITEM, name)), "(v)").get_child_value(0).get_variant()
    except GLib.Error as e:
        if remote_error(e) in ("org.freedesktop.DBus.Error.UnknownProperty",
                               "org.freedesktop.DBus.Error.InvalidArgs"):
            return None
        raise


def send_event(item, menu_path, menu_id):
    """A click on a menu entry, as a tray sends it. A program that ends on the click (退出) may
    leave the bus before it answers: a tray takes that as done, and so does the stand-in."""
    try:
        call(item["service"], menu_path, MENU, "Event",
             GLib.Variant("(isvu)", (menu_id, "clicked", GLib.Variant("i", 0), 0)))
    except GLib.Error as e:
        if remote_error(e) != "org.freedesktop.DBus.Error.NoReply":
            raise
        return {"menuId": menu_id, "unanswered": e.message}
    return {"menuId": menu_id}


def item_property(item, name):
    value = item_variant(item, name)
    return None if value is None else value.unpack()


def pixmaps(item):
    """IconPixmap as [(width, height, ARGB bytes)], without unpacking the bytes one by one."""
    value = item_variant(item, "IconPixmap")
    if value is None:
        return []
    out = []
    for i in range(value.n_children()):
        entry = value.get_child_value(i)
        out.append((entry.get_child_value(0).get_int32(), entry.get_child_value(1).get_int32(),
                    entry.get_child_value(2).get_data_as_bytes().get_data()))
    return out


def menu_entry(node):
    entry_id, props, children = node
    props = to_plain(props)
    return {
        "id": entry_id,
        "label": props.get("label", ""),
        "enabled": props.get("enabled", True),
        "visible": props.get("visible", True),
        "type": props.get("type", "standard"),
        "toggleType": props.get("toggle-type", ""),
        "toggleState": props.get("toggle-state", -1),
        "children": [menu_entry(c) for c in children],
    }


def current_item():
    if not items:
        raise RuntimeError("no item registered")
    return items[-1]


def read_layout(item):
    menu_path = item_property(item, "Menu")
    if not menu_path:
        raise RuntimeError("the item has no menu")
    revision, root = call(item["service"], menu_path, MENU, "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    return menu_path, revision, menu_entry(root)["children"]


def op_items(_request):
    return {"items": [{"service": i["service"], "path": i["path"]} for i in items]}


def op_item(_request):
    item = current_item()
    menu_path, revision, menu = read_layout(item)
    tooltip = item_property(item, "ToolTip")
    return {
        "service": item["service"],
        "path": item["path"],
        "title": item_property(item, "Title"),
        "id": item_property(item, "Id"),
        "status": item_property(item, "Status"),
        "category": item_property(item, "Category"),
        "itemIsMenu": item_property(item, "ItemIsMenu"),
        "iconName": item_property(item, "IconName"),
        "iconPixmaps": [[w, h, len(data)] for w, h, data in pixmaps(item)],
        "tooltip": tooltip and {"iconName": tooltip[0], "title": tooltip[2], "text": tooltip[3]},
        "newToolTips": item["newToolTips"],
        "menuPath": menu_path,
        "revision": revision,
        "menu": menu,
    }


def op_pixmap(request):
    for w, h, data in pixmaps(current_item()):
        if w == request["size"]:
            return {"width": w, "height": h, "argb": list(data)}
    raise RuntimeError("no pixmap of that size")


def find_entry(entries, request):
    for e in entries:
        if ("menuId" in request and e["id"] == request["menuId"]) or (
                "label" in request and e["label"] == request["label"]):
            return e
        found = find_entry(e["children"], request)
        if found:
            return found
    return None


def op_click(request):
    item = current_item()
    if request.get("asRead"):
        menu_path = item_property(item, "Menu")
        try:
            return send_event(item, menu_path, request["menuId"])
        except GLib.Error as e:  # the menu's server may no longer know the entry
            return {"menuId": request["menuId"], "error": e.message}
    menu_path, _revision, menu = read_layout(item)
    entry = find_entry(menu, request)
    if entry is None:
        raise RuntimeError("no such menu entry")
    if not entry["enabled"] and not request.get("force"):
        raise RuntimeError("menu entry is disabled")
    return send_event(item, menu_path, entry["id"])


def op_activate(method):
    def run(request):
        item = current_item()
        call(item["service"], item["path"], ITEM, method,
             GLib.Variant("(ii)", (request.get("x", 0), request.get("y", 0))))
    return run


def op_host(request):
    now = bool(request["registered"])
    if now != host["registered"]:
        host["registered"] = now
        signal = "StatusNotifierHostRegistered" if now else "StatusNotifierHostUnregistered"
        svc.emit(WATCHER_PATH, WATCHER, signal, None)
    return {"registered": now}


svc.handlers.update({"host": op_host, "items": op_items, "item": op_item, "pixmap": op_pixmap, "click": op_click,
                     "activate": op_activate("Activate"), "secondary": op_activate("SecondaryActivate"),
                     "context": op_activate("ContextMenu")})
svc.run(WATCHER, WATCHER_PATH, XML, method_call, get_property)
