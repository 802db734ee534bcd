"""A stand-in Secret Service (org.freedesktop.secrets) for the tests: one unlocked collection
"login", also reachable as the alias "default", holding items in memory; sessions with the
"plain" algorithm only (a client asking for an encrypted one is told it is not supported and
falls back to plain, as libsecret does). Enough of the API for libsecret's password calls
(store, lookup, clear) and for secret-tool.

Channel (see dbus_stand_in.py): prints a ready line, then answers requests on stdin:
  {"op": "items"} -> {"items": [{"label", "attributes", "secret"}, ...]} in creation order

Run with Debian's own /usr/bin/python3 (it has python3-gi)."""
import time

from dbus_stand_in import StandIn, GLib, Gio

BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
ALIAS = BASE + "/aliases/default"

XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="readwrite"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>
"""


class SecretService(StandIn):
    def __init__(self):
        super().__init__("stand-in Secret Service")
        self.node = Gio.DBusNodeInfo.new_for_xml(XML)
        self.items = {}  # path -> {label, attributes, secret, content_type, created, registration}
        self.next_item = 1
        self.next_session = 1
        self.created = int(time.time())
        self.handlers["items"] = self.list_items

    # -- stdin ---------------------------------------------------------------------------

    def list_items(self, _request):
        return {
            "items": [
                {"label": i["label"], "attributes": i["attributes"], "secret": i["secret"].decode("utf-8", "replace")}
                for i in self.items.values()
            ]
        }

    # -- objects -------------------------------------------------------------------------

    def interface(self, name):
        return self.node.lookup_interface(name)

    def export(self, path, interface, method_call, get_property):
        def on_call(conn, sender, obj_path, iface, method, params, invocation):
            try:
                method_call(obj_path, method, params.unpack(), invocation)
            except Exception as e:  # answer instead of leaving the caller waiting
                invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", str(e))

        def on_get(conn, sender, obj_path, iface, prop):
            return get_property(obj_path, prop)

        return self.connection.register_object(path, self.interface(interface), on_call, on_get, None)

    def start(self):
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.export(BASE, "org.freedesktop.Secret.Service", self.service_call, self.service_property)
        for path in (COLLECTION, ALIAS):
            self.export(path, "org.freedesktop.Secret.Collection", self.collection_call, self.collection_property)

        def acquired(conn, name):
            self.say({"ready": True, "name": name, "unique": conn.get_unique_name()})

        def lost(conn, name):
            self.say({"ready": False, "error": f"cannot own {name}"})
            raise SystemExit(1)

        Gio.bus_own_name_on_connection(
            self.connection, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost
        )
        GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._on_stdin)
        self.loop.run()

    # -- helpers -------------------------------------------------------------------------

    def matching(self, attributes):
        return [p for p, i in self.items.items() if all(i["attributes"].get(k) == v for k, v in attributes.items())]

    @staticmethod
    def secret_value(session, item):
        return GLib.Variant("(oayays)", (session, b"", item["secret"], item["content_type"]))

    def delete_item(self, path):
        item = self.items.pop(path, None)
        if item:
            self.connection.unregister_object(item["registration"])
            self.record(op="delete", attributes=item["attributes"])

    # -- org.freedesktop.Secret.Service ----------------------------------------------------

    def service_call(self, _path, method, args, inv):
        if method == "OpenSession":
            algorithm = args[0]
            if algorithm != "plain":
                inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "only plain sessions")
                return
            path = f"{BASE}/session/s{self.next_session}"
            self.next_session += 1
            reg = []

            def session_call(obj_path, m, a, i):
                self.connection.unregister_object(reg[0])
                i.return_value(None)

            reg.append(self.export(path, "org.freedesktop.Secret.Session", session_call, lambda *_: None))
            inv.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), path)))
        elif method == "CreateCollection":
            inv.return_value(GLib.Variant("(oo)", (COLLECTION, "/")))
        elif method == "SearchItems":
            inv.return_value(GLib.Variant("(aoao)", (self.matching(args[0]), [])))
        elif method == "Unlock":
            inv.return_value(GLib.Variant("(aoo)", (list(args[0]), "/")))
        elif method == "Lock":
            inv.return_value(GLib.Variant("(aoo)", ([], "/")))
        elif method == "GetSecrets":
            items, session = args
            out = {p: self.secret_value(session, self.items[p]).unpack() for p in items if p in self.items}
            inv.return_value(GLib.Variant("(a{o(oayays)})", (out,)))
        elif method == "ReadAlias":
            inv.return_value(GLib.Variant("(o)", (COLLECTION if args[0] == "default" else "/",)))
        elif method == "SetAlias":
            inv.return_value(None)
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def service_property(self, _path, prop):
        if prop == "Collections":
            return GLib.Variant("ao", [COLLECTION])
        return None

    # -- org.freedesktop.Secret.Collection -------------------------------------------------

    def collection_call(self, _path, method, args, inv):
        if method == "SearchItems":
            inv.return_value(GLib.Variant("(ao)", (self.matching(args[0]),)))
        elif method == "CreateItem":
            properties, secret, replace = args
            attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
            label = properties.get("org.freedesktop.Secret.Item.Label", "")
            _session, _params, value, content_type = secret
            value = bytes(value)
            same = [p for p, i in self.items.items() if i["attributes"] == attributes]
            if replace and same:
                path = same[0]
                self.items[path].update(label=label, secret=value, content_type=content_type)
            else:
                path = f"{COLLECTION}/{self.next_item}"
                self.next_item += 1
                reg = self.export(path, "org.freedesktop.Secret.Item", self.item_call, self.item_property)
                self.items[path] = {
                    "label": label,
                    "attributes": attributes,
                    "secret": value,
                    "content_type": content_type,
                    "created": int(time.time()),
                    "registration": reg,
                }
            self.record(op="store", label=label, attributes=attributes)
            inv.return_value(GLib.Variant("(oo)", (path, "/")))
        elif method == "Delete":
            inv.return_value(GLib.Variant("(o)", ("/",)))
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def collection_property(self, _path, prop):
        values = {
            "Items": GLib.Variant("ao", list(self.items)),
            "Label": GLib.Variant("s", "Login"),
            "Locked": GLib.Variant("b", False),
            "Created": GLib.Variant("t", self.created),
            "Modified": GLib.Variant("t", self.created),
        }
        return values.get(prop)

    # -- org.freedesktop.Secret.Item ---------------------------------------------------------

    def item_call(self, path, method, args, inv):
        item = self.items.get(path)
        if item is None:
            inv.return_dbus_error("org.freedesktop.Secret.Error.NoSuchObject", path)
        elif method == "Delete":
            self.delete_item(path)
            inv.return_value(GLib.Variant("(o)", ("/",)))
        elif method == "GetSecret":
            inv.return_value(GLib.Variant("((oayays))", (self.secret_value(args[0], item).unpack(),)))
        elif method == "SetSecret":
            _session, _params, value, content_type = args[0]
            item.update(secret=bytes(value), content_type=content_type)
            inv.return_value(None)
        else:
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def item_property(self, path, prop):
        item = self.items.get(path)
        if item is None:
            return None
        values = {
            "Locked": GLib.Variant("b", False),
            "Attributes": GLib.Variant("a{ss}", item["attributes"]),
            "Label": GLib.Variant("s", item["label"]),
            "Created": GLib.Variant("t", item["created"]),
            "Modified": GLib.Variant("t", item["created"]),
        }
        return values.get(prop)


if __name__ == "__main__":
    SecretService().start()
