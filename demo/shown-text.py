#!/usr/bin/python3
# Prints the texts of every window the programs on this session's accessibility bus show:
# the caption, then each label and button, as assistive technology reads them. The demo
# uses it to say what a box on a display nobody sees asked.
import sys
import time

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
session = dbus.SessionBus()
address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
bus = dbus.bus.BusConnection(address)


def node(name, path):
    return bus.get_object(name, path, introspect=False)


def prop(obj, what):
    return obj.Get(ACCESSIBLE, what, dbus_interface="org.freedesktop.DBus.Properties", timeout=5)


def children(name, path):
    return [(str(n), str(p)) for n, p in node(name, path).GetChildren(dbus_interface=ACCESSIBLE, timeout=5)]


def texts(name, path, found, buttons, depth=0):
    # Bounded: a box is a few levels deep, and a program that answers oddly cannot keep
    # this going.
    if depth > 12 or len(found) > 200:
        return
    obj = node(name, path)
    role = str(obj.GetRoleName(dbus_interface=ACCESSIBLE, timeout=5))
    label = str(prop(obj, "Name")).strip()
    if label and role == "push button":
        buttons.append("[%s]" % label)
    elif label and role in ("label", "text", "static"):
        found.append(label)
    for child in children(name, path)[:200]:
        texts(*child, found, buttons, depth=depth + 1)


try:
    # The first question starts the registry, and the programs join it when they see it:
    # a few seconds at most.
    for _ in range(50):
        apps = children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
        if apps:
            break
        time.sleep(0.1)
    for app in apps:
        for window in children(*app):
            caption = str(prop(node(*window), "Name")).strip()
            lines, buttons = [], []
            texts(*window, lines, buttons)
            if buttons:
                lines.append("   ".join(buttons))
            if caption or lines:
                print('"%s"' % caption)
                for line in lines:
                    print("  " + line.replace("\n", "\n  "))
except dbus.DBusException as e:
    print("(the texts could not be read: %s)" % e.get_dbus_message(), file=sys.stderr)
    sys.exit(1)
