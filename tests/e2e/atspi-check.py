#!/usr/bin/python3
# What assistive technology sees of the launcher, through AT-SPI: waits until the launcher
# (a process of the given id) shows its window and a box, then checks that every control
# has a name and a description, that the bars give their value, and that the box is an
# alert named by its caption with its text. Prints the tree; exits 1 naming what is wrong.
#   atspi-check.py PID WINDOW_TITLE BOX_CAPTION BOX_TEXT
import sys
import time

import pyatspi

pid, title, caption, text = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
CONTROLS = {"label", "text", "progress bar", "list", "frame"}


def nodes(acc, depth=0):
    yield acc, depth
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from nodes(child, depth + 1)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def roles(app):
    return {(a.getRoleName(), a.name) for a, _ in nodes(app)}


deadline = time.monotonic() + 30
app = None
while time.monotonic() < deadline:
    app = application()
    if app is not None and ("alert", caption) in roles(app) and ("filler", title) in roles(app):
        break
    time.sleep(0.2)
else:
    print("the launcher's window and box did not come up in AT-SPI", file=sys.stderr)
    if app is not None:
        for a, depth in nodes(app):
            print("  " * depth + f"{a.getRoleName()} [{a.name}]", file=sys.stderr)
    sys.exit(1)

faults = []
bars = 0
for a, depth in nodes(app):
    role = a.getRoleName()
    print("  " * depth + f"{role} [{a.name}] ({a.description[:50]!r})")
    in_box = any(p.getRoleName() == "alert" for p in [a.parent, getattr(a.parent, "parent", None)] if p)
    if role in CONTROLS and not in_box and (not a.name or not a.description):
        faults.append(f"{role} [{a.name}] has no name or no description")
    if role == "progress bar":
        bars += 1
        try:
            value = a.queryValue()
            if value.maximumValue <= 0:
                faults.append(f"the bar [{a.name}] gives no range")
        except NotImplementedError:
            faults.append(f"the bar [{a.name}] gives no value")
    if role == "alert" and a.name == caption and not a.description.startswith(text):
        faults.append(f"the box [{a.name}] describes itself as {a.description!r}")
if bars != 2:
    faults.append(f"{bars} progress bars, not 2")
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
