#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The desktop manager's window as its accessibility tree (AT-SPI) shows it.

  ui.py dump                   every widget on screen: role, text, place, states
  ui.py find ROLE TEXT [IN]    centre "x y" of the first widget on screen with
                               that role and text (inside a window named IN);
                               exit 1 when there is none, 3 when it is disabled
  ui.py field CAPTION          the text right of the label CAPTION
  ui.py rows ROLE [IN]         the rows of the lists of that role ("tree",
                               "table") in the window IN (the main window),
                               one per line, cells separated by tabs
  ui.py watch FILE             records, until killed, every window shown or
                               hidden and every text set while shown:
                               "shown NAME", "hidden NAME", "text TEXT"

Texts are written with their line breaks as "\\n" and their runs of blanks as one.
"""
import contextlib
import io
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

WINDOW_ROLES = ("frame", "dialog", "window")


def on_screen(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def enabled(node):
    return node.get_state_set().contains(Atspi.StateType.ENABLED)


def text_of(node):
    """The widget's text with its runs of blanks (the manager pads its texts
    with spaces) made one and its line breaks written as \\n."""
    lines = (node.get_name() or "").split("\n")
    return "\\n".join(" ".join(line.split()) for line in lines)


def extents(node):
    try:
        return Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
    except Exception:  # a widget without a place
        return None


def walk(node, depth=0, window=""):
    """Yields (node, depth, name of its window) for the node and everything
    under it that is on screen."""
    role = node.get_role_name()
    if role in WINDOW_ROLES:
        window = node.get_name() or ""
    yield node, depth, window
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None and on_screen(child):
            yield from walk(child, depth + 1, window)


def widgets():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None:
            yield from walk(app)


def dump():
    for node, depth, _ in widgets():
        ext = extents(node)
        place = f" @{ext.x},{ext.y} {ext.width}x{ext.height}" if ext else ""
        flags = "" if enabled(node) else " disabled"
        if node.get_state_set().contains(Atspi.StateType.SELECTED):
            flags += " selected"
        print(f"{'  ' * depth}[{node.get_role_name()}] {text_of(node)!r}{place}{flags}")
    return 0


def find(role, text, window=None):
    for node, _, win in widgets():
        if node.get_role_name() != role or text_of(node) != text:
            continue
        if window is not None and win != window:
            continue
        ext = extents(node)
        if ext is None or ext.width <= 0:
            continue
        print(ext.x + ext.width // 2, ext.y + ext.height // 2)
        return 0 if enabled(node) else 3
    return 1


def labels():
    return [(node, extents(node)) for node, _, _ in widgets() if node.get_role_name() == "label"]


def field(caption):
    found = labels()
    for node, ext in found:
        if text_of(node) != caption or ext is None:
            continue
        middle = ext.y + ext.height // 2
        right = [(e.x, text_of(n)) for n, e in found
                 if e is not None and e.x > ext.x and e.y <= middle < e.y + e.height]
        if right:
            print(min(right)[1])
            return 0
    return 1


def rows(role, window="BiometricManager"):
    """Each row of every list of that role ("tree", "table") on screen in the
    window, its cells joined by tabs."""
    for node, _, win in widgets():
        if node.get_role_name() != role or win != window:
            continue
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
        columns = sum(1 for c in children if c is not None and c.get_role_name() == "table column header")
        cells = [text_of(c) for c in children
                 if c is not None and c.get_role_name() == "table cell" and on_screen(c)]
        for i in range(0, len(cells) - columns + 1, max(columns, 1)):
            print("\t".join(cells[i:i + columns]))
    return 0


def watch(path):
    out = open(path, "w", buffering=1)

    def seen(event):
        node = event.source
        try:
            role = node.get_role_name()
            if event.type.startswith("object:state-changed:showing"):
                if role in WINDOW_ROLES:
                    out.write(f"{'shown' if event.detail1 else 'hidden'} {text_of(node)}\n")
                    if event.detail1:  # the texts it opens with
                        for inner, _, _ in walk(node):
                            if inner.get_role_name() == "label" and text_of(inner):
                                out.write(f"text {text_of(inner)}\n")
            elif role == "label" and on_screen(node) and text_of(node):
                out.write(f"text {text_of(node)}\n")
        except Exception:  # a widget gone before it could be read
            pass

    listener = Atspi.EventListener.new(seen)
    listener.register("object:state-changed:showing")
    listener.register("object:property-change:accessible-name")
    out.write("ready\n")
    Atspi.event_main()
    return 0


COMMANDS = {"dump": dump, "find": find, "field": field, "rows": rows, "watch": watch}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    # A widget that goes away while it is read (a dialog closing) fails the
    # reading: read the window again, and print only a whole reading.
    for attempt in range(3):
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                status = COMMANDS[sys.argv[1]](*sys.argv[2:])
        except GLib.Error:
            if attempt == 2:
                raise
            continue
        sys.stdout.write(out.getvalue())
        sys.exit(status)
