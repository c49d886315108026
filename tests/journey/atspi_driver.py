#!/usr/bin/python3
"""Drives one application's window through AT-SPI, as a screen reader would.

Reads one JSON request per line on stdin and answers one JSON line on stdout:

  {"cmd": "widgets", "pid": N}                  every showing widget: role, name, states, extents,
                                                 its number of actions and the weight of its text
  {"cmd": "set_value", "pid": N, "role": R, "name": S, "value": V}
                                                 sets a showing widget's value (a slider's)
  {"cmd": "press", "pid": N, "role": R, "name": S}
                                                 the action of the first showing, sensitive match
  {"cmd": "frames", "pid": N}                   the application's top-level windows (title, extents)
  {"cmd": "apps"}                               names and pids of the applications on the bus
  {"cmd": "listen"}                             from now on, records the events a screen reader
                                                 hears: announcements, text and name changes,
                                                 and states that come and go
  {"cmd": "events", "pid": N}                   the events recorded from that application since
                                                 the last request (and forgets them)

Widgets are matched by role and accessible name, never by position. Nothing is cached
between requests: every request walks the live tree again. Requests are read in the main
loop, so that events are delivered between them.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# What a screen reader listens to: everything. Registering makes the application's bridge
# send the events, and the questions asked about each source below (role, name, states) are
# those a reader asks, which also exercises the application's accessibles as a reader does.
EVENT_TYPES = ("object:", "window:", "focus:")
# The events kept for the test: what is said, and what changes text or state.
KEPT = ("object:announcement", "object:text-changed", "object:property-change:accessible-name",
        "object:state-changed")
MAX_EVENTS = 20000
events = []
listener = None

MAX_NODES = 5000  # a page has a few dozen widgets; this bounds a runaway walk


def state_names(acc):
    try:
        ss = acc.get_state_set()
    except Exception:
        return []
    names = []
    for st, n in ((Atspi.StateType.SHOWING, "showing"), (Atspi.StateType.VISIBLE, "visible"),
                  (Atspi.StateType.SENSITIVE, "sensitive"), (Atspi.StateType.ENABLED, "enabled"),
                  (Atspi.StateType.CHECKED, "checked"), (Atspi.StateType.ACTIVE, "active"),
                  (Atspi.StateType.MODAL, "modal"), (Atspi.StateType.FOCUSED, "focused"),
                  (Atspi.StateType.FOCUSABLE, "focusable")):
        if ss.contains(st):
            names.append(n)
    return names


def extents(acc):
    try:
        if "Component" not in acc.get_interfaces():
            return None
        e = Atspi.Component.get_extents(acc, Atspi.CoordType.SCREEN)
        return [e.x, e.y, e.width, e.height]
    except Exception:
        return None


def n_actions(acc):
    try:
        if "Action" not in acc.get_interfaces():
            return 0
        return Atspi.Action.get_n_actions(acc)
    except Exception:
        return 0


def text_weight(acc):
    """The font weight at the start of the widget's text (700 is bold); 0 when unknown."""
    try:
        if "Text" not in acc.get_interfaces() or Atspi.Text.get_character_count(acc) < 1:
            return 0
        attrs = Atspi.Text.get_attribute_run(acc, 0, True)
        if isinstance(attrs, tuple):
            attrs = attrs[0]
        w = (attrs or {}).get("weight")
        return int(w) if w else 0
    except Exception:
        return 0


def clipped(acc, box):
    """True when the first or the last drawn character of the widget's text lies outside the
    widget: the text asks for more room than it got and is cut."""
    try:
        if box is None or "Text" not in acc.get_interfaces():
            return False
        n = Atspi.Text.get_character_count(acc)
        text = Atspi.Text.get_text(acc, 0, n) if n > 0 else ""
        ends = [i for i, ch in enumerate(text) if not ch.isspace()]
        if not ends:
            return False
        x, y, w, h = box
        for i in (ends[0], ends[-1]):
            e = Atspi.Text.get_character_extents(acc, i, Atspi.CoordType.SCREEN)
            if e.width <= 0 or e.height <= 0:
                continue
            if e.x < x - 2 or e.x + e.width > x + w + 2 or e.y < y - 2 or e.y + e.height > y + h + 2:
                return True
        return False
    except Exception:
        return False


def value_of(acc):
    try:
        if "Value" not in acc.get_interfaces():
            return None
        return Atspi.Value.get_current_value(acc)
    except Exception:
        return None


def describe(acc, depth):
    try:
        role = acc.get_role_name()
    except Exception:
        role = "?"
    try:
        name = acc.get_name() or ""
    except Exception:
        name = ""
    d = {"role": role, "name": name, "states": state_names(acc), "extents": extents(acc),
         "depth": depth, "actions": n_actions(acc), "weight": text_weight(acc)}
    d["clipped"] = clipped(acc, d["extents"])
    v = value_of(acc)
    if v is not None:
        d["value"] = v
    return d


def find_app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() == pid:
                app.clear_cache()
                return app
        except Exception:
            continue
    return None


def walk(acc, depth, out, only_showing):
    if len(out) >= MAX_NODES:
        return
    d = describe(acc, depth)
    if only_showing and depth > 1 and "showing" not in d["states"]:
        return
    d["_acc"] = acc
    out.append(d)
    try:
        n = acc.get_child_count()
    except Exception:
        return
    for i in range(n):
        try:
            child = acc.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1, out, only_showing)


def public(nodes):
    return [{k: v for k, v in n.items() if k != "_acc"} for n in nodes]


def on_event(ev):
    if len(events) >= MAX_EVENTS:
        return
    try:
        src = ev.source
        pid = src.get_process_id() if src is not None else 0
    except Exception:
        pid = 0
    d = {"type": ev.type, "pid": pid, "detail1": ev.detail1, "t": time.monotonic()}
    try:
        d["role"] = src.get_role_name()
        d["name"] = src.get_name() or ""
        src.get_state_set()
    except Exception:
        d["role"], d["name"] = "?", ""
    data = ev.any_data
    if isinstance(data, Atspi.Accessible):
        # A child that came or went: a reader asks about it too.
        try:
            data.get_role_name()
            data.get_name()
            data.get_state_set()
        except Exception:
            pass
    if not ev.type.startswith(KEPT):
        return
    if isinstance(data, str):
        d["text"] = data
    events.append(d)


def handle(req):
    global listener, events
    cmd = req.get("cmd")
    if cmd == "listen":
        if listener is None:
            listener = Atspi.EventListener.new(on_event)
            for t in EVENT_TYPES:
                listener.register(t)
        return {"ok": True}
    if cmd == "events":
        pid = int(req["pid"])
        mine = [e for e in events if e["pid"] == pid]
        events = [e for e in events if e["pid"] != pid]
        return {"ok": True, "events": mine}
    if cmd == "apps":
        desktop = Atspi.get_desktop(0)
        apps = []
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                apps.append({"name": app.get_name(), "pid": app.get_process_id()})
            except Exception:
                pass
        return {"ok": True, "apps": apps}

    app = find_app(int(req["pid"]))
    if app is None:
        return {"ok": False, "error": "application not on the accessibility bus"}

    if cmd == "frames":
        frames = []
        for i in range(app.get_child_count()):
            w = app.get_child_at_index(i)
            if w is not None:
                frames.append(describe(w, 1))
        return {"ok": True, "frames": frames}

    nodes = []
    walk(app, 0, nodes, True)

    if cmd == "widgets":
        return {"ok": True, "widgets": public(nodes)}

    if cmd == "set_value":
        role, name = req["role"], req["name"]
        matches = [n for n in nodes if n["role"] == role and n["name"] == name]
        if not matches or "Value" not in matches[0]["_acc"].get_interfaces():
            return {"ok": False, "error": "no showing %s named %r with a value" % (role, name)}
        done = Atspi.Value.set_current_value(matches[0]["_acc"], float(req["value"]))
        return {"ok": bool(done)}

    if cmd == "press":
        role, name = req["role"], req["name"]
        matches = [n for n in nodes if n["role"] == role and n["name"] == name]
        if not matches:
            return {"ok": False, "error": "no showing %s named %r" % (role, name)}
        usable = [n for n in matches if "sensitive" in n["states"]]
        if not usable:
            return {"ok": False, "error": "%s %r is not sensitive" % (role, name),
                    "match": public(matches[:1])[0]}
        acc = usable[0]["_acc"]
        if "Action" not in acc.get_interfaces() or Atspi.Action.get_n_actions(acc) < 1:
            return {"ok": False, "error": "%s %r has no action" % (role, name)}
        done = Atspi.Action.do_action(acc, 0)
        return {"ok": bool(done)}

    return {"ok": False, "error": "unknown command %r" % cmd}


def on_input(channel, condition, loop):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    line = line.strip()
    if line:
        try:
            reply = handle(json.loads(line))
        except Exception as e:  # the caller prints it and decides
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(reply, ensure_ascii=False) + "\n")
        sys.stdout.flush()
    return True


def main():
    loop = GLib.MainLoop()
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input, loop)
    loop.run()


if __name__ == "__main__":
    main()
