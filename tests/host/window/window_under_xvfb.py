"""Starts korva on a private Xvfb and checks its one top-level window, then closes it politely."""
import os
import subprocess
import sys
import tempfile
import time

from Xlib import X, Xatom, display, protocol

korva = sys.argv[1]
tmp = tempfile.mkdtemp()
r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                        pass_fds=[w], stderr=subprocess.DEVNULL)
os.close(w)
num = b""
while not num.endswith(b"\n"):
    chunk = os.read(r, 16)
    if not chunk:
        break
    num += chunk
name = ":" + num.decode().strip()
env = dict(os.environ, DISPLAY=name, LOCALAPPDATA=tmp, QT_QPA_PLATFORM="xcb", KORVA_SECRET_BACKEND="file")
env.pop("WAYLAND_DISPLAY", None)
app = subprocess.Popen([korva], env=env)
failures = []
try:
    d = display.Display(name)
    root = d.screen().root
    wm_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")
    found = None
    deadline = time.monotonic() + 60
    while not found and time.monotonic() < deadline and app.poll() is None:
        for child in root.query_tree().children:
            try:
                prop = child.get_full_property(wm_name, utf8)
                attrs = child.get_attributes()
            except Exception:
                continue
            if prop and prop.value == b"Korva" and attrs.map_state == X.IsViewable:
                found = child
        if not found:
            time.sleep(0.1)
    if not found:
        failures.append("no mapped window titled Korva")
    else:
        geo = found.get_geometry()
        if (geo.width, geo.height) != (1280, 720):
            failures.append(f"window is {geo.width}x{geo.height}, not 1280x720")
        def viewable(window):
            try:  # a short-lived helper window may be gone by the time it is asked
                return window.get_attributes().map_state == X.IsViewable
            except Exception:
                return False
        mapped = [c for c in root.query_tree().children if viewable(c)]
        if len(mapped) != 1:
            failures.append(f"{len(mapped)} mapped top-level windows")
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=found, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        found.send_event(event)
        d.flush()
    try:
        code = app.wait(timeout=30)
        if code != 0:
            failures.append(f"exit code {code}")
    except subprocess.TimeoutExpired:
        failures.append("did not exit after close")
finally:
    if app.poll() is None:
        app.kill()
    xvfb.terminate()
    xvfb.wait()

if failures:
    print("FAIL:", "; ".join(failures))
    print("0 passed, 1 failed")
    sys.exit(1)
print("1 passed, 0 failed")
