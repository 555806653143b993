#!/usr/bin/python3
"""Starts groups of copies of the real launcher at the same instant (each group from a state with
none running) and counts how many of them went on as launchers; a copy that handed its command
line over has ended by then.

    tools/bench/together.py [copies per group] [groups]     (default: 2 copies, 20 groups)
"""

import os
import sys
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from harness import Display, Session, start_together, wait_for  # noqa: E402


def one_group(display, copies):
    s = Session("together", display=display)
    try:
        s.updates.routes["/pobierz/aktualizacja.json"] = (200, {"Content-Type": "application/json"}, b"{}")
        procs = start_together(s, [[] for _ in range(copies)])
        s.main_window(60)
        # Hand-overs end within a few seconds; a copy still running after that runs as a launcher.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and sum(p.poll() is None for p in procs) > 1:
            time.sleep(0.1)
        time.sleep(1)
        return sum(p.poll() is None for p in procs), len(s.display.windows("Quorvanta Launcher"))
    finally:
        s.close()


def main():
    copies = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    groups = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    display = Display()
    try:
        running, windows = Counter(), Counter()
        for _ in range(groups):
            r, w = one_group(display, copies)
            running[r] += 1
            windows[w] += 1
        print(f"{groups} groups of {copies} copies started together")
        for n in sorted(running):
            print(f"  {n} launcher(s) running: {running[n]} groups")
        for n in sorted(windows):
            print(f"  {n} window(s) 'Quorvanta Launcher': {windows[n]} groups")
    finally:
        display.close()


if __name__ == "__main__":
    main()
