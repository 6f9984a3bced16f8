#!/usr/bin/env python3
"""Fails when the product's folders include each other in a circle.

A folder depends on another when one of its files includes a header from
it. The folders of the product (engine, identify, media, signatures, and
the front ends) must form layers: following the includes from any folder
never leads back to it. Prints every folder's dependencies, and the circle
when there is one.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["engine", "identify", "media", "output", "signatures", "cli", "ui"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def dependencies():
    deps = {}
    for folder in FOLDERS:
        top = os.path.join(ROOT, folder)
        if not os.path.isdir(top):
            continue
        uses = deps.setdefault(folder, {})
        for where, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(where, name)
                with open(path, encoding="utf-8") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != folder and m.group(1) in FOLDERS:
                            uses.setdefault(m.group(1), os.path.relpath(path, ROOT))
    return deps


def circle(deps):
    state = {}
    path = []

    def visit(folder):
        state[folder] = "open"
        path.append(folder)
        for other in sorted(deps.get(folder, {})):
            if state.get(other) == "open":
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other)
                if found:
                    return found
        path.pop()
        state[folder] = "done"
        return None

    for folder in sorted(deps):
        if folder not in state:
            found = visit(folder)
            if found:
                return found
    return None


def main():
    deps = dependencies()
    for folder in sorted(deps):
        print(f"{folder}/ -> " + (", ".join(f"{o}/" for o in sorted(deps[folder])) or "(nothing)"))
    found = circle(deps)
    if found:
        steps = [f"{a}/ includes {b}/ (first in {deps[a][b]})" for a, b in zip(found, found[1:])]
        print("folder cycle: " + "; ".join(steps), file=sys.stderr)
        return 1
    print("no folder cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
