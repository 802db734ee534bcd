"""Plumbing shared by the stand-in desktop services that the end-to-end tests start on their
private session bus (sni_watcher.py, notification_server.py).

Each service:
- prints one JSON line when it owns its bus name: {"ready": true, "name": ..., "unique": ...}
  (or {"ready": false, "error": ...} and exits 1 when it cannot);
- appends what it sees to the record file given with --record, one JSON object a line;
- reads requests from standard input, one JSON object a line ({"op": ..., "seq": ...}), and
  answers each with one JSON line on standard output: {"ok": true, ...} or {"ok": false,
  "error": ...}, carrying the request's "seq" back;
- ends when standard input closes.

Run with Debian's own /usr/bin/python3 (it has python3-gi)."""
import argparse
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def to_plain(value):
    """A D-Bus value unpacked by GLib, made fit for JSON."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, dict):
        return {str(k): to_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(v) for v in value]
    if isinstance(value, bytes):
        return list(value)
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


class StandIn:
    def __init__(self, description):
        parser = argparse.ArgumentParser(description=description)
        parser.add_argument("--record", help="append what the service sees to this file (JSON lines)")
        self.args = parser.parse_args()
        self.record_file = open(self.args.record, "a", encoding="utf-8") if self.args.record else None
        self.loop = GLib.MainLoop()
        self.connection = None
        self.handlers = {}
        self._pending = b""

    # -- output ---------------------------------------------------------------------------

    def record(self, **entry):
        if self.record_file:
            self.record_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.record_file.flush()

    @staticmethod
    def say(obj):
        sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    # -- bus ------------------------------------------------------------------------------

    def run(self, name, path, introspection_xml, method_call, get_property=None):
        """Owns `name`, exports the interface at `path` and runs until stdin closes."""
        node = Gio.DBusNodeInfo.new_for_xml(introspection_xml)
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def on_method_call(conn, sender, obj_path, interface, method, params, invocation):
            try:
                method_call(sender, method, params.unpack(), invocation)
            except Exception as e:  # answer instead of leaving the caller waiting
                invocation.return_dbus_error("org.mirv.StandIn.Error", str(e))

        def on_get_property(conn, sender, obj_path, interface, prop):
            return get_property(prop) if get_property else None

        self.connection.register_object(path, node.interfaces[0], on_method_call, on_get_property, None)

        def acquired(conn, acquired_name):
            self.say({"ready": True, "name": acquired_name, "unique": conn.get_unique_name()})

        def lost(conn, lost_name):
            self.say({"ready": False, "error": f"cannot own {lost_name}{self._owner(lost_name)}"})
            sys.exit(1)

        Gio.bus_own_name_on_connection(self.connection, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
        GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._on_stdin)
        self.loop.run()

    def _owner(self, name):
        """Who holds `name` instead, as far as the bus tells: ": owned by pid N (command)"."""
        try:
            bus = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
            (pid,) = self.connection.call_sync(*bus, "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                                               None, Gio.DBusCallFlags.NONE, 2000, None).unpack()
        except Exception:  # gone meanwhile, or a bus that does not tell
            return ""
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            command = "?"
        return f": owned by pid {pid} ({command})"

    def emit(self, path, interface, signal, params):
        self.connection.emit_signal(None, path, interface, signal, params)

    # -- requests -------------------------------------------------------------------------

    def _on_stdin(self, fd, condition):
        data = os.read(fd, 65536) if condition & GLib.IO_IN else b""
        if not data:
            self.loop.quit()
            return False
        self._pending += data
        while b"\n" in self._pending:
            line, self._pending = self._pending.split(b"\n", 1)
            if line.strip():
                self._handle(line)
        return True

    def _handle(self, line):
        seq = None
        try:
            request = json.loads(line)
            seq = request.get("seq")
            handler = self.handlers.get(request.get("op"))
            if handler is None:
                raise ValueError(f"unknown op {request.get('op')!r}")
            reply = {"ok": True, **(handler(request) or {})}
        except Exception as e:
            reply = {"ok": False, "error": str(e)}
        if seq is not None:
            reply["seq"] = seq
        self.say(reply)
