#!/usr/bin/python3
"""Stand-in notification server for end-to-end tests: owns org.freedesktop.Notifications on
the session bus, records every notification and lets a test click one.

Requests (one JSON line each on stdin, see dbus_stand_in.py):
  {"op": "list"}                               -> {"notifications": [{"id", "appName", "summary",
                                                   "body", "actions", "hints", "replacesId",
                                                   "expireTimeout", "closed"}]}
  {"op": "invoke", "id": 1, "action": "default"} -> emits ActionInvoked(id, action)
  {"op": "close", "id": 1, "reason": 2}          -> emits NotificationClosed(id, reason)
Record file entries: {"event": "notify", ...} and {"event": "close-request", "id"}.

Usage: notification_server.py [--record FILE]"""
import gi

gi.require_version("Gio", "2.0")
from gi.repository import GLib  # noqa: E402

from dbus_stand_in import StandIn, to_plain  # noqa: E402

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = f"""<node><interface name="{NAME}">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
    <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
    <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
    <arg name="hints" type="a{{sv}}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
    <arg name="id" type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg name="name" type="s" direction="out"/><arg name="vendor" type="s" direction="out"/>
    <arg name="version" type="s" direction="out"/><arg name="spec_version" type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
  <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
</interface></node>"""

svc = StandIn("Stand-in notification server")
notifications = []
next_id = [1]


def closed(notification_id, reason):
    for n in notifications:
        if n["id"] == notification_id:
            n["closed"] = True
    svc.emit(PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (notification_id, reason)))


def method_call(sender, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("mirv-test-notifications", "mirv", "1.0", "1.2")))
    elif method == "Notify":
        app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout = params
        if replaces_id and any(n["id"] == replaces_id for n in notifications):
            notification_id = replaces_id
        else:
            notification_id = next_id[0]
            next_id[0] += 1
        entry = {"id": notification_id, "appName": app_name, "appIcon": app_icon, "summary": summary,
                 "body": body, "actions": list(actions), "hints": to_plain(hints), "replacesId": replaces_id,
                 "expireTimeout": expire_timeout, "closed": False}
        notifications.append(entry)
        svc.record(event="notify", sender=sender, **entry)
        invocation.return_value(GLib.Variant("(u)", (notification_id,)))
    elif method == "CloseNotification":
        (notification_id,) = params
        svc.record(event="close-request", id=notification_id)
        invocation.return_value(None)
        closed(notification_id, 3)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def op_list(_request):
    return {"notifications": notifications}


def op_invoke(request):
    svc.emit(PATH, NAME, "ActionInvoked",
             GLib.Variant("(us)", (int(request["id"]), str(request.get("action", "default")))))


def op_close(request):
    closed(int(request["id"]), int(request.get("reason", 2)))


svc.handlers.update({"list": op_list, "invoke": op_invoke, "close": op_close})
svc.run(NAME, PATH, XML, method_call)
