#!/usr/bin/python3
# What a screen reader hears in one window of a program on the desktop's accessibility bus: each
# heading, paragraph, list item, status line and button, one per line, its text with its line breaks
# made spaces. Arguments: the program's name and the window's title. Prints nothing when either is
# not there (yet).
import sys

import pyatspi

READ = {"heading", "paragraph", "list item", "status bar", "push button", "label"}


def lines(acc, depth, out):
    if acc is None or depth > 40:
        return
    try:
        role = acc.getRoleName()
        count = acc.childCount
    except Exception:  # a node that went away while it was read
        return
    if role in READ:
        try:
            text = acc.queryText().getText(0, -1)
        except Exception:
            text = acc.name
        text = " ".join((text or acc.name or "").split())
        if text:
            out.append(text)
    for i in range(count):
        try:
            lines(acc.getChildAtIndex(i), depth + 1, out)
        except Exception:
            pass


def main():
    program, title = sys.argv[1], sys.argv[2]
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != program:
            continue
        for j in range(app.childCount):
            window = app.getChildAtIndex(j)
            if window is not None and window.name == title:
                lines(window, 0, out)
    print("\n".join(out))


main()
