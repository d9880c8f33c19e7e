"""Drives the real korva window on a private Xvfb with real key and mouse input: opens the notes
area, creates a notebook, adds a page, writes a heading and a bullet, switches areas, closes the
program, and reads the page back with korva-cli. Screenshots of each step go to the folder given
as the third argument."""
import json
import os
import subprocess
import sys
import tempfile
import time

korva, cli, shots = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(shots, exist_ok=True)
PASSWORD = "uctan uca parola 2024"
tmp = tempfile.mkdtemp()
r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                        pass_fds=[w], stderr=subprocess.DEVNULL)
os.close(w)
num = b""
while not num.endswith(b"\n"):
    chunk = os.read(r, 16)
    if not chunk:
        break
    num += chunk
display = ":" + num.decode().strip()
env = dict(os.environ, DISPLAY=display, LOCALAPPDATA=tmp, QT_QPA_PLATFORM="xcb", KORVA_SECRET_BACKEND="file")
env.pop("WAYLAND_DISPLAY", None)
failures = []
app = None


def xdo(*args):
    return subprocess.run(["xdotool", *args], env=env, check=True, capture_output=True, text=True).stdout


def shot(name):
    subprocess.run(["import", "-display", display, "-window", "root", os.path.join(shots, name + ".png")],
                   env=env, check=False, capture_output=True)


def click(x, y):
    # Window-relative logical pixels.
    xdo("mousemove", "--window", window, str(x), str(y))
    time.sleep(0.15)
    xdo("click", "1")
    time.sleep(0.4)


def type_text(text):
    if text.startswith("-"):  # xdotool would read it as an option
        xdo("key", "minus")
        text = text[1:]
    xdo("type", "--delay", "40", text)
    time.sleep(0.3)


def key(*names):
    xdo("key", "--delay", "60", *names)
    time.sleep(0.3)


def cli_run(*args):
    return subprocess.run([cli, *args], env=env, input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)


try:
    app = subprocess.Popen([korva], env=env)
    window = None
    deadline = time.monotonic() + 60
    while window is None and time.monotonic() < deadline and app.poll() is None:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Korva$"], env=env,
                               capture_output=True, text=True).stdout.split()
        window = found[0] if found else None
        if window is None:
            time.sleep(0.2)
    if window is None:
        raise RuntimeError("no window titled Korva")
    time.sleep(1.0)
    # No window manager runs here: give the window the keyboard focus directly.
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, capture_output=True, check=False)
    # The notes area is the second item of the sidebar (wide layout).
    click(120, 154)
    time.sleep(1.0)
    shot("1-create")
    # The password field has the focus; Tab reaches the confirmation, Enter creates.
    type_text(PASSWORD)
    key("Tab")
    type_text(PASSWORD)
    key("Return")
    time.sleep(2.0)
    shot("2-workbench")
    # "Yeni not": the new page opens with its title in focus.
    click(240 + 140, 68 + 133)
    time.sleep(1.0)
    type_text("Plan")
    key("Return")
    # xdotool drops letters it must map to spare key codes now and then; the Turkish letters of
    # the page are covered by the screen tests, so the typed text stays in ASCII here.
    type_text("# Baslik")
    key("Return")
    type_text("- madde")
    time.sleep(0.3)
    shot("3-typed")
    # Switch to the mail area and back: the editor closes and saves.
    click(120, 104)
    time.sleep(1.0)
    click(120, 154)
    time.sleep(1.0)
    shot("4-back")
    # Close politely, through the window manager protocol.
    from Xlib import X, display as xdisplay, protocol
    d = xdisplay.Display(display)
    target = d.create_resource_object("window", int(window))
    event = protocol.event.ClientMessage(window=target, client_type=d.intern_atom("WM_PROTOCOLS"),
                                         data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    target.send_event(event)
    d.flush()
    try:
        code = app.wait(timeout=30)
        if code != 0:
            failures.append(f"korva exit code {code}")
    except subprocess.TimeoutExpired:
        failures.append("korva did not exit after close")

    listed = cli_run("--json", "notes", "list", "--password-stdin")
    if listed.returncode != 0:
        failures.append("notes list failed: " + listed.stderr.strip())
    else:
        pages = json.loads(listed.stdout)
        plan = [p for p in pages if p["title"] == "Plan"]
        if len(plan) != 1:
            failures.append(f"expected one page titled Plan, found {[p['title'] for p in pages]}")
        else:
            shown = cli_run("notes", "show", plan[0]["id"], "--password-stdin")
            body = shown.stdout.strip()
            if body != "Baslik\n• madde":
                failures.append(f"page text is {body!r}")
            page = json.loads(cli_run("--json", "notes", "show", plan[0]["id"], "--password-stdin").stdout)
            kinds = [(b["t"], b["x"]) for b in page["blocks"]]
            if kinds != [("h1", "Baslik"), ("ul", "madde")]:
                failures.append(f"blocks are {kinds}")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    if app is not None and app.poll() is None:
        app.kill()
        app.wait()
    xvfb.terminate()
    xvfb.wait()

if failures:
    print("FAIL:", "; ".join(failures))
    print("0 passed, 1 failed")
    sys.exit(1)
print("1 passed, 0 failed")
