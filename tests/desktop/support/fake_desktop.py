#!/usr/bin/python3
"""A stand-in desktop on a private session bus: a tray host
(org.kde.StatusNotifierWatcher) and a notification service
(org.freedesktop.Notifications), each switched on by a flag.

Reports go to standard output as JSON lines; commands come on standard input:
  label            -> {"label": TEXT}         the registered item's label
  menu             -> {"menu": [{"id", "label"}]}   a submenu's items in "items",
                                              a check or radio item's state in "on"
  click LABEL      -> {"clicked": LABEL}      sends the item (at any depth) a "clicked" event
  invoke ID ACTION -> {"invoked": ACTION}     the user picks a notification's action
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

NOTIFY_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""


def say(obj):
    print(json.dumps(obj, ensure_ascii=False), flush=True)


class FakeDesktop:
    def __init__(self, address, watcher, notifications):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.item = None  # (bus name, object path)
        self.next_note = 1
        self.pending_names = 0
        self.senders = {}  # notification id -> the app's bus name
        if watcher:
            self.serve(WATCHER_XML, "/StatusNotifierWatcher", self.on_watcher_call,
                       self.on_watcher_property, "org.kde.StatusNotifierWatcher")
        if notifications:
            self.serve(NOTIFY_XML, "/org/freedesktop/Notifications", self.on_notify_call,
                       None, "org.freedesktop.Notifications")
        if self.pending_names == 0:
            say({"ready": True})

    def serve(self, xml, path, on_call, on_property, name):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        self.bus.register_object(path, info, on_call, on_property, None)
        self.pending_names += 1
        Gio.bus_own_name_on_connection(self.bus, name, Gio.BusNameOwnerFlags.NONE,
                                       self.on_name_acquired, None)

    def on_name_acquired(self, _bus, name):
        self.pending_names -= 1
        if self.pending_names == 0:
            say({"ready": True})

    # -- tray host ---------------------------------------------------------
    def on_watcher_call(self, _bus, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # Items register either a bus name or an object path on their
            # own connection.
            if service.startswith("/"):
                self.item = (sender, service)
            else:
                self.item = (service, "/StatusNotifierItem")
            self.bus.signal_subscribe(self.item[0], "org.kde.StatusNotifierItem", None,
                                      self.item[1], None, Gio.DBusSignalFlags.NONE,
                                      self.on_item_signal)
            invocation.return_value(None)
            say({"registered": self.item[1], "label": self.get_property("XAyatanaLabel")})
        else:
            invocation.return_value(None)

    def on_watcher_property(self, _bus, _sender, _path, _iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [self.item[0] + self.item[1]] if self.item else [])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_item_signal(self, _bus, _sender, _path, _iface, signal, params):
        if signal == "XAyatanaNewLabel":
            say({"label": params.unpack()[0]})

    def get_property(self, prop):
        reply = self.bus.call_sync(self.item[0], self.item[1], "org.freedesktop.DBus.Properties",
                                   "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu_items(self):
        menu_path = self.get_property("Menu")
        reply = self.bus.call_sync(self.item[0], menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, ["label", "visible",
                                                                   "toggle-state"])),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        _revision, (_id, _props, children) = reply.unpack()

        def shown(children):
            items = []
            for cid, props, below in children:
                if props.get("visible", True) and "label" in props:
                    item = {"id": cid, "label": props["label"]}
                    if "toggle-state" in props:
                        item["on"] = props["toggle-state"] == 1
                    if below:
                        item["items"] = shown(below)
                    items.append(item)
            return items
        return menu_path, shown(children)

    def click(self, label):
        menu_path, items = self.menu_items()

        def every(items):
            for item in items:
                yield item
                yield from every(item.get("items", []))
        for item in every(items):
            if item["label"] == label:
                self.bus.call_sync(self.item[0], menu_path, "com.canonical.dbusmenu", "Event",
                                   GLib.Variant("(isvu)", (item["id"], "clicked",
                                                           GLib.Variant("i", 0), 0)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
                return True
        return False

    # -- notifications -----------------------------------------------------
    def on_notify_call(self, _bus, sender, _path, _iface, method, params, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body, actions, _hints, _timeout = params.unpack()
            note_id = self.next_note
            self.next_note += 1
            self.senders[note_id] = sender
            report = {"notify": {"app": app, "summary": summary, "body": body}}
            if actions:
                report["id"] = note_id
                report["actions"] = actions
            say(report)
            invocation.return_value(GLib.Variant("(u)", (note_id,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    # -- control -----------------------------------------------------------
    def on_command(self, line):
        verb, _, rest = line.partition(" ")
        try:
            if verb == "invoke":
                note_id, _, action = rest.partition(" ")
                self.bus.emit_signal(self.senders[int(note_id)], "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "ActionInvoked",
                                     GLib.Variant("(us)", (int(note_id), action)))
                say({"invoked": action})
            elif self.item is None:
                say({"error": "no item registered"})
            elif verb == "label":
                say({"label": self.get_property("XAyatanaLabel")})
            elif verb == "menu":
                say({"menu": self.menu_items()[1]})
            elif verb == "click":
                say({"clicked": rest} if self.click(rest) else {"error": "no item " + rest})
        except GLib.Error as e:
            say({"error": e.message})


def main():
    args = sys.argv[1:]
    desktop = FakeDesktop(args[0], "--watcher" in args, "--notifications" in args)
    loop = GLib.MainLoop()

    def on_stdin(channel, condition):
        if condition & GLib.IOCondition.IN:
            line = channel.readline()
            if line:
                desktop.on_command(line.strip())
                return True
        loop.quit()
        return False

    channel = GLib.IOChannel.unix_new(0)
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    loop.run()


if __name__ == "__main__":
    main()
