#!/usr/bin/python3
"""The real program as assistive technology sees it over AT-SPI.

Each case starts wavecloud on a private virtual display with a private D-Bus session and
accessibility bus, reads the accessible tree, and works the panel through the bus only: a
slider's value set, a check box toggled, STOP and PLAY pressed, and by the key that the bus
names for the button's press, typed through the X server. What reaches the program is judged
from the render window's pixels as the X server holds them.

Usage: test_accessibility.py WAVECLOUD_BINARY [EXIT_MS]
"""

import ctypes
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from Xlib import X, XK, display as xdisplay, protocol
from Xlib.ext import xtest

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else "wavecloud"
EXIT_MS = int(sys.argv.pop(1)) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 2000

PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)

# The panel as the tree shows it, in the panel's own order: (role, name, extra), where extra
# is (minimum, maximum, default) for a slider, the checked state for a check box and the
# actions with their key bindings for the button.
PANEL = [
    ("label", "Speed", None),
    ("label", "Size", None),
    ("label", "Rotate", None),
    ("label", "Translate", None),
    ("label", "Angle", None),
    ("push button", "STOP", [("Press", "Ctrl+P")]),
    ("label", "Look", None),
    ("label", "Point size", None),
    ("label", "Wave Speed", None),
    ("slider", "Speed", (1, 500, 100)),
    ("slider", "Size X", (1, 40, 10)),
    ("slider", "Size Y", (1, 40, 10)),
    ("slider", "Size Z", (1, 40, 10)),
    ("slider", "Rotate X", (-30, 30, -10)),
    ("slider", "Rotate Y", (-30, 30, -10)),
    ("slider", "Rotate Z", (-30, 30, -10)),
    ("slider", "Translate X", (-30, 30, 0)),
    ("slider", "Translate Y", (-30, 30, 0)),
    ("slider", "Translate Z", (-30, 30, 0)),
    ("slider", "Angle", (1, 10, 2)),
    ("check box", "Use rotate", True),
    ("check box", "Use wave", True),
    ("slider", "Look X", (-30, 30, 0)),
    ("slider", "Look Y", (-30, 30, 0)),
    ("slider", "Look Z", (-30, 30, 10)),
    ("slider", "Point size", (1, 10, 5)),
    ("slider", "Wave Speed", (1, 20, 5)),
]

# States that would tell a screen reader there is something to work in the render window.
INTERACTIVE_STATES = {"focusable", "focused", "editable", "selectable", "checkable",
                      "pressed", "expandable", "multi selectable"}


def start(argv, env, **kwargs):
    """Starts a process that is killed when this test ends, however it ends."""
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--"] + argv, env=env,
                            stdin=subprocess.DEVNULL, **kwargs)


class Session:
    """Xvfb, a D-Bus session bus and the accessibility bus, all of this test's own."""

    def __init__(self):
        # Daemons that detach from their parent are handed to this process, so that every one
        # of them is reaped at the end.
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
        self.processes = []
        self.x = None
        self.tmp = tempfile.mkdtemp(prefix="wavecloud-a11y-")
        try:
            self._start_all()
        except BaseException:
            self.close()
            raise

    def _start_all(self):
        runtime = os.path.join(self.tmp, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "AT_SPI_BUS_ADDRESS", "QT_QPA_PLATFORM", "XAUTHORITY")}
        env["XDG_RUNTIME_DIR"] = runtime
        env["HOME"] = self.tmp

        read_end, write_end = os.pipe()
        self._start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp"], env, pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb gave no display")
        env["DISPLAY"] = ":" + number

        # An abstract socket, which goes with the bus however it ends.
        bus = self._start(["dbus-daemon", "--session", "--nofork", "--print-address",
                           "--address=unix:abstract=wavecloud-bus-%d-%s"
                           % (os.getpid(), os.urandom(8).hex())], env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self._start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env,
                    stderr=subprocess.DEVNULL)
        self.env = env
        # This process is the assistive technology: it reaches the same buses.
        os.environ.clear()
        os.environ.update(env)
        self._wait_for_accessibility_bus()
        self.x = xdisplay.Display(env["DISPLAY"])

    def _start(self, argv, env, **kwargs):
        p = start(argv, env, **kwargs)
        self.processes.append(p)
        return p

    def _wait_for_accessibility_bus(self):
        from gi.repository import Gio, GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        deadline = time.monotonic() + 20
        while True:
            try:
                bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                              None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 2000, None)
                break
            except GLib.Error:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        bus.close_sync(None)

    def close(self):
        if self.x:
            self.x.close()
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        # Whatever the daemons started on their own and left behind came to this process.
        deadline = time.monotonic() + 5
        while True:
            orphans = _children()
            if not orphans:
                break
            for pid in orphans:
                try:
                    os.kill(pid, signal.SIGTERM if time.monotonic() < deadline else
                            signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
            _reap()
        shutil.rmtree(self.tmp, ignore_errors=True)


def _children():
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[1] == me:  # the parent's pid
            found.append(int(entry))
    return found


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


SESSION = None
pyatspi = None


def setUpModule():
    global SESSION, pyatspi
    # Stopped from outside (a timeout, say), the test still takes down what it started.
    signal.signal(signal.SIGTERM, lambda *_: (tearDownModule(), os._exit(1)))
    SESSION = Session()
    import pyatspi as module
    from gi.repository import Atspi
    # A sanitizer build can be slow to answer while it draws.
    Atspi.set_timeout(10000, 30000)
    pyatspi = module


def tearDownModule():
    if SESSION:
        SESSION.close()


def wait_for(what, condition, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def fresh(accessible):
    accessible.clearCache()
    return accessible


def states(accessible):
    return {pyatspi.stateToString(s) for s in fresh(accessible).getState().getStates()}


def action_names(accessible):
    try:
        action = accessible.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


class Program:
    """wavecloud on the session's display, found in the accessible tree and on the screen."""

    def __init__(self):
        env = dict(SESSION.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.process = start([BINARY], env)
        self.app = wait_for("the program in the accessible tree", self._application, 30)
        self.window = wait_for("the render window on the screen",
                               lambda: self._x_window("MainForm"))
        wait_for("a first frame", lambda: len(set(self.grab())) > 1)
        self.panel = self.top_level("Control")

    def _application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.get_process_id() == self.process.pid \
                    and fresh(app).childCount > 0:
                return app
        return None

    def top_level(self, name):
        found = [w for w in self.app if w.name == name]
        assert len(found) == 1, (name, [(w.getRoleName(), w.name) for w in self.app])
        return found[0]

    def control(self, role, name):
        found = [c for c in self.panel if (c.getRoleName(), c.name) == (role, name)]
        assert len(found) == 1, (role, name)
        return found[0]

    def _x_window(self, caption):
        for w in SESSION.x.screen().root.query_tree().children:
            if w.get_wm_name() == caption and w.get_attributes().map_state == X.IsViewable:
                return w
        return None

    def grab(self):
        g = self.window.get_geometry()
        return self.window.get_image(0, 0, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data

    def changes(self, seconds):
        """How often the picture changes within so many seconds: (changes, seconds taken)."""
        start = time.monotonic()
        last = hashlib.sha1(self.grab()).digest()
        count = 0
        while time.monotonic() - start < seconds:
            now = hashlib.sha1(self.grab()).digest()
            count += now != last
            last = now
        return count, time.monotonic() - start

    def activate_panel(self):
        """Gives the panel the keyboard, as a window manager activating it would."""
        SESSION.x.set_input_focus(self._x_window("Control"), X.RevertToParent, X.CurrentTime)
        SESSION.x.sync()
        wait_for("the panel active", lambda: "active" in states(self.panel))

    def type_keys(self, *keysyms):
        """Presses the keys one after the other, then lets go of them in reverse order."""
        x = SESSION.x
        codes = [x.keysym_to_keycode(XK.string_to_keysym(k)) for k in keysyms]
        for code in codes:
            xtest.fake_input(x, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(x, X.KeyRelease, code)
        x.sync()

    def close(self):
        """Closes the panel as a window manager would; the program's exit code."""
        panel = self._x_window("Control")
        x = SESSION.x
        message = protocol.event.ClientMessage(
            window=panel, client_type=x.intern_atom("WM_PROTOCOLS"),
            data=(32, [x.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        panel.send_event(message)
        x.flush()
        try:
            return self.process.wait(EXIT_MS / 1000 + 5)
        finally:
            self.kill()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class AccessibilityTest(unittest.TestCase):
    def setUp(self):
        self.program = Program()

    def tearDown(self):
        if self.program:
            self.program.kill()

    def end_program(self):
        code = self.program.close()
        self.program = None
        self.assertEqual(code, 0)

    def press(self, button):
        before = button.name
        self.assertEqual(action_names(button), ["Press"])
        button.queryAction().doAction(0)
        # The button shows its press before it clicks.
        wait_for("the button's new caption", lambda: fresh(button).name != before, 5)
        return button.name

    def toggle(self, box):
        was = "checked" in states(box)
        action = box.queryAction()
        action.doAction(action_names(box).index("Toggle"))
        wait_for("the box's new state", lambda: ("checked" in states(box)) != was, 5)

    def set_value(self, slider, value):
        slider.queryValue().currentValue = value
        return fresh(slider).queryValue().currentValue

    # The program draws between the requests of the bus, never during one, so once a request has
    # been answered only the frame that follows it can still differ from the ones before (it
    # is the first drawn with the new state), and the last one before it may still be on its
    # way to the server. A picture that is still changes at most twice.
    def assert_still(self):
        self.assertLessEqual(self.program.changes(1.5)[0], 2)

    def assert_moving(self):
        changes = 0

        def changed_twice():
            nonlocal changes
            changes += self.program.changes(0.5)[0]
            return changes >= 2
        wait_for("the picture to change twice", changed_twice)

    def test_windows_and_controls_as_the_tree_shows_them(self):
        p = self.program
        self.assertEqual(sorted((w.getRoleName(), w.name) for w in p.app),
                         [("dialog", "Control"), ("frame", "MainForm")])

        # The render window: a frame where the window is, with nothing to work in it.
        frame = p.top_level("MainForm")
        self.assertEqual(frame.childCount, 0)
        self.assertEqual(action_names(frame), [])
        for query in (frame.queryValue, frame.queryText, frame.queryEditableText,
                      frame.querySelection):
            with self.assertRaises(NotImplementedError, msg=query.__name__):
                query()
        self.assertIn("showing", states(frame))
        self.assertFalse(states(frame) & INTERACTIVE_STATES)
        extents = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        origin = p.window.translate_coords(SESSION.x.screen().root, 0, 0)
        g = p.window.get_geometry()
        self.assertEqual((extents.x, extents.y, extents.width, extents.height),
                         (-origin.x, -origin.y, g.width, g.height))

        # The panel: every control with its name, its range and its default.
        shown = []
        for c in p.panel:
            role, extra = c.getRoleName(), None
            if role == "slider":
                v = c.queryValue()
                extra = (v.minimumValue, v.maximumValue, v.currentValue)
                self.assertEqual(action_names(c), ["SetFocus", "Increase", "Decrease"])
            elif role == "check box":
                extra = "checked" in states(c)
                self.assertIn("Toggle", action_names(c))
            elif role == "push button":
                action = c.queryAction()
                extra = [(name, action.getKeyBinding(i))
                         for i, name in enumerate(action_names(c))]
            shown.append((role, c.name, extra))
        self.assertEqual(shown, PANEL)
        self.assertIn("showing", states(p.panel))

        # A value set through the bus stays in the slider's range.
        for role, name, extra in PANEL:
            if role != "slider":
                continue
            low, high, default = extra
            slider = p.control(role, name)
            self.assertEqual(self.set_value(slider, high + 7), high, name)
            self.assertEqual(self.set_value(slider, low - 7), low, name)
            self.assertEqual(self.set_value(slider, default), default, name)
        self.end_program()

    def test_speed_set_over_the_bus_sets_the_timer_interval(self):
        p = self.program
        speed = p.control("slider", "Speed")
        self.assertEqual(self.set_value(speed, 500), 500)
        time.sleep(0.6)
        changes, seconds = p.changes(3.0)
        self.assertLessEqual(changes, int(seconds / 0.5) + 2)  # a tick every half second
        self.assertGreaterEqual(changes, 2)

        # Each new position restarts the timer's count: while Speed keeps changing faster than
        # the interval, no tick falls due and the picture stays as it is. Only stretches in
        # which every change came well within the interval are judged: a busy machine may
        # leave a longer gap, and a tick is then due.
        start, value, reference, changes, judged = time.monotonic(), 500, None, 0, 0.0
        last_set = stretch_start = time.monotonic()
        while judged < 2.0:
            if time.monotonic() - start > 60:
                self.fail("no two seconds in which Speed changed faster than the interval")
            value = 999 - value  # 499, 500, 499, ...
            speed.queryValue().currentValue = value
            now_time = time.monotonic()
            if now_time - last_set > 0.3:  # too long a gap: start afresh
                reference, stretch_start = None, now_time
            last_set = now_time
            if now_time - stretch_start > 0.3:  # the frame of an earlier tick is in
                now = hashlib.sha1(p.grab()).digest()
                reference = reference or now
                changes += now != reference
                judged = now_time - stretch_start - 0.3
            time.sleep(0.05)
        self.assertEqual(changes, 0)

        self.assertEqual(self.set_value(speed, 100), 100)
        self.assert_moving()
        self.end_program()

    def test_boxes_toggled_over_the_bus_stop_and_start_rotation_and_wave(self):
        p = self.program
        self.assertEqual(self.set_value(p.control("slider", "Speed"), 20), 20)
        rotate, wave = p.control("check box", "Use rotate"), p.control("check box", "Use wave")
        self.toggle(rotate)
        self.toggle(wave)
        self.assert_still()
        self.toggle(wave)  # the wave alone
        self.assert_moving()
        self.toggle(wave)
        self.assert_still()
        self.toggle(rotate)  # the rotation alone
        self.assert_moving()
        self.end_program()

    def test_stop_and_play_pressed_over_the_bus(self):
        button = self.program.control("push button", "STOP")
        for _ in range(2):
            self.assertEqual(self.press(button), "PLAY")
            self.assert_still()
            self.assertEqual(self.press(button), "STOP")
            self.assert_moving()
        self.end_program()

    def test_stop_and_play_by_the_key_the_bus_names(self):
        p = self.program
        button = p.control("push button", "STOP")
        binding = button.queryAction().getKeyBinding(0)
        self.assertEqual(binding, "Ctrl+P")
        keys = {"Ctrl": "Control_L", "P": "p"}
        p.activate_panel()
        for role, name in (("slider", "Look Y"), ("check box", "Use rotate")):
            control = p.control(role, name)
            action = control.queryAction()
            if role == "slider":
                action.doAction(action_names(control).index("SetFocus"))
                value = lambda: fresh(control).queryValue().currentValue
            else:
                control.queryComponent().grabFocus()
                value = lambda: "checked" in states(control)
            wait_for(name + " focused", lambda: "focused" in states(control), 5)
            before = value()
            for caption in ("PLAY", "STOP"):
                p.type_keys(*(keys[k] for k in binding.split("+")))
                wait_for("the button's new caption", lambda: fresh(button).name == caption, 5)
                if caption == "PLAY":
                    self.assert_still()
                else:
                    self.assert_moving()
                self.assertIn("focused", states(control), name)
                self.assertEqual(value(), before, name)
                self.assertEqual(button.queryAction().getKeyBinding(0), binding)
        self.end_program()


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings="ignore")
