#!/usr/bin/python3
"""Walks the client through a whole visit by itself, for `scripts/demo.sh --auto`.

It presses buttons through AT-SPI, the way a screen reader would, with the journey test's
driver (tests/journey/atspi_driver.py): Configure and the wizard's Continue buttons, Test
and the echo test's Continue, Join and Accept, then waits for the facility to end the visit
and leaves the end-reason page with OK.

  demo-walk.py PID REASON [LIMIT_SECONDS]

Prints each step; exits 0 once the end-reason page with REASON was shown, 1 on a failed
step or when LIMIT_SECONDS (default 600) pass.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "journey"))
import atspi_driver  # noqa: E402

# Checklist buttons are pressed once each, in this order; the others whenever they can be.
CHECKLIST = ["Configure", "Test", "Join"]
AGAIN = ["Continue", "Accept"]


def say(text):
    print("demo: %s %s" % (time.strftime("%H:%M:%S"), text), flush=True)


def widgets(pid):
    r = atspi_driver.handle({"cmd": "widgets", "pid": pid})
    return r.get("widgets", []) if r.get("ok") else None


def usable(ws, name):
    return any(w["role"] == "push button" and w["name"] == name and "sensitive" in w["states"] for w in ws)


def labels(ws):
    return [w["name"] for w in ws if w["role"] == "label" and w["name"]]


def press(pid, name):
    r = atspi_driver.handle({"cmd": "press", "pid": pid, "role": "push button", "name": name})
    return bool(r.get("ok"))


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pid, reason = int(sys.argv[1]), sys.argv[2]
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 600
    until = time.monotonic() + limit
    done = set()
    last_press = {}
    in_visit = False
    while time.monotonic() < until:
        if not alive(pid):
            say("the client ended before the end of the visit")
            return 1
        ws = widgets(pid)
        if ws is None:
            time.sleep(0.5)
            continue
        shown = labels(ws)
        if usable(ws, "OK"):
            if reason in shown or "Your visit has ended." in shown:
                say("the end-reason page: %s" % (reason if reason in shown else "Your visit has ended."))
                press(pid, "OK")
                return 0
            # A message ends the client once it is read: OK lets it end with its own code.
            say("a message appeared: %s" % " / ".join(shown[-4:]))
            press(pid, "OK")
            return 1
        if usable(ws, "Try Again"):
            say("a network test failed: %s" % " / ".join(shown[-6:]))
            return 1
        if usable(ws, "End Call"):
            if not in_visit:
                say("the visit runs; the facility ends it by itself")
                in_visit = True
            time.sleep(1)
            continue
        acted = False
        for name in CHECKLIST:
            if name not in done and usable(ws, name):
                say("pressing %s" % name)
                if press(pid, name):
                    done.add(name)
                acted = True
                break
        if not acted:
            for name in AGAIN:
                # A button that stays after a press is the next page's own: give the page
                # a moment to change before pressing again.
                if usable(ws, name) and time.monotonic() - last_press.get(name, 0) > 2:
                    say("pressing %s" % name)
                    press(pid, name)
                    last_press[name] = time.monotonic()
                    acted = True
                    break
        time.sleep(0.3 if acted else 0.5)
    say("gave up after %d seconds" % limit)
    return 1


if __name__ == "__main__":
    sys.exit(main())
