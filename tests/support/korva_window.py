"""The real korva program on a private Xvfb, driven with xdotool: the one harness every window
test uses. Coordinates are window-relative logical pixels."""
import os
import subprocess
import tempfile
import time

# With no window manager the window sits at (10, 10) on the screen: places read off a screenshot
# are screen coordinates.
SCREEN_OFFSET = 10


def wait_for(check, seconds, step=0.5):
    """Polls `check` until it gives a true value (returned) or `seconds` pass (None)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    return None


class KorvaWindow:
    def __init__(self, korva, shots, size="1600x1000", env=None, data=None):
        self.shots = shots
        os.makedirs(shots, exist_ok=True)
        self.data = data or tempfile.mkdtemp()
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size + "x24", "-nolisten", "tcp"],
                                     pass_fds=[w], stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            num += chunk
        os.close(r)
        self.display = ":" + num.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, LOCALAPPDATA=self.data, HOME=self.data,
                        QT_QPA_PLATFORM="xcb", KORVA_SECRET_BACKEND="file")
        self.env.update(env or {})
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.korva = korva
        self.app = None
        self.window = None

    def start(self, timeout=60):
        self.app = subprocess.Popen([self.korva], env=self.env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.shots, "korva.log"), "a"))
        deadline = time.monotonic() + timeout
        while self.window is None and time.monotonic() < deadline and self.app.poll() is None:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Korva$"], env=self.env,
                                   capture_output=True, text=True).stdout.split()
            self.window = found[0] if found else None
            if self.window is None:
                time.sleep(0.2)
        if self.window is None:
            raise RuntimeError("no window titled Korva")
        self._bind_turkish_letters()
        time.sleep(1.0)
        # No window manager runs here: give the window the keyboard focus directly.
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], env=self.env, capture_output=True)

    def _bind_turkish_letters(self):
        """Binds ç ğ ı İ ö ş ü and their capitals to spare key codes for good, so xdotool types them
        with real keys: otherwise it rebinds a spare key for each letter and undoes it at once, and
        the program, reading the new keymap late, drops the letter now and then. Done while korva
        is connected, since Xvfb resets its keymap whenever its last client leaves."""
        from Xlib import display as xdisplay
        d = xdisplay.Display(self.display)
        try:
            first = d.display.info.min_keycode
            mapping = d.get_keyboard_mapping(first, d.display.info.max_keycode - first + 1)
            spare = [first + i for i, syms in enumerate(mapping) if first + i > 8 and not any(syms)]
            # Keysyms of ç Ç, ğ Ğ, ı İ, ö Ö, ş Ş, ü Ü.
            letters = [(0xe7, 0xc7), (0x2bb, 0x2ab), (0x2b9, 0x2a9), (0xf6, 0xd6), (0x1ba, 0x1aa), (0xfc, 0xdc)]
            for code, keysyms in zip(spare, letters):
                d.change_keyboard_mapping(code, [keysyms])
            d.sync()
        finally:
            d.close()

    def memory_places(self, texts):
        """Where in the running program's memory each of `texts` lies, as UTF-8 or UTF-16: a
        mapping from each text found to the mappings (a file name or "anonymous") that hold it."""
        needles = {}
        for text in texts:
            needles[text.encode("utf-8")] = text
            needles[text.encode("utf-16-le")] = text
        longest = max((len(n) for n in needles), default=1)
        found = {}
        with open(f"/proc/{self.app.pid}/maps") as maps, open(f"/proc/{self.app.pid}/mem", "rb", 0) as mem:
            for line in maps:
                fields = line.split()
                if not fields[1].startswith("r") or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]")):
                    continue
                start, end = (int(x, 16) for x in fields[0].split("-"))
                where = fields[5] if len(fields) > 5 else "anonymous"
                # In pieces that overlap by a needle's length: a big heap is not read whole.
                at, piece = start, 1 << 24
                while at < end:
                    try:
                        mem.seek(at)
                        chunk = mem.read(min(piece + longest, end - at))
                    except (OSError, ValueError, OverflowError):
                        break
                    for needle, text in needles.items():
                        if needle in chunk:
                            found.setdefault(text, set()).add(where)
                    at += piece
        return found

    def memory_holds(self, texts):
        """Which of `texts` the running program's memory holds, as UTF-8 or UTF-16."""
        return sorted(self.memory_places(texts))

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True).stdout

    def click(self, x, y, settle=0.4):
        self.xdo("mousemove", "--window", self.window, str(x), str(y))
        time.sleep(0.15)
        self.xdo("click", "1")
        time.sleep(settle)

    def screen_click(self, x, y, settle=0.4):
        self.click(x - SCREEN_OFFSET, y - SCREEN_OFFSET, settle)

    def fill(self, x, y, text):
        """Replaces the text of the field at screen point (x, y)."""
        self.screen_click(x, y)
        self.xdo("key", "ctrl+a")
        self.xdo("type", "--delay", "15", text)

    def resize(self, width, height, settle=2.0):
        self.xdo("windowsize", self.window, str(width), str(height))
        time.sleep(settle)

    def type(self, text):
        if text.startswith("-"):  # xdotool would read it as an option
            self.xdo("key", "minus")
            text = text[1:]
        self.xdo("type", "--delay", "40", text)
        time.sleep(0.3)

    def key(self, *names):
        self.xdo("key", "--delay", "60", *names)
        time.sleep(0.3)

    def shot(self, name):
        subprocess.run(["import", "-display", self.display, "-window", "root", os.path.join(self.shots, name + ".png")],
                       env=self.env, capture_output=True)

    def close(self, timeout=30):
        """Closes politely, through the window manager protocol; returns the exit code or None."""
        from Xlib import X, display as xdisplay, protocol
        d = xdisplay.Display(self.display)
        target = d.create_resource_object("window", int(self.window))
        event = protocol.event.ClientMessage(window=target, client_type=d.intern_atom("WM_PROTOCOLS"),
                                             data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        deadline = time.monotonic() + timeout
        try:
            # Now and then the first request goes unanswered; a window manager would ask again too.
            while time.monotonic() < deadline:
                target.send_event(event)
                d.sync()
                try:
                    return self.app.wait(timeout=min(5, max(0.1, deadline - time.monotonic())))
                except subprocess.TimeoutExpired:
                    pass
            return None
        finally:
            d.close()

    def stop(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        self.xvfb.terminate()
        self.xvfb.wait()


def report(failures):
    """Prints the verdict the way ctest reads it and exits."""
    import sys
    if failures:
        print("FAIL:", "; ".join(failures))
        print("0 passed, 1 failed")
        sys.exit(1)
    print("1 passed, 0 failed")
    sys.exit(0)
