"""Drives the real korva window on a private Xvfb with real key and mouse input: creates a vault,
adds a login with a generated password and a one-time-code key, copies the password, locks and
unlocks; then reads the entry back with korva-cli. Screenshots go to the folder given third."""
import json
import os
import subprocess
import sys
import tempfile
import time

from Xlib import X, Xatom, display

korva, cli, shots = sys.argv[1], sys.argv[2], sys.argv[3]
# Points of the 1280x720 window (three columns: filters 240-460, list 461-821, detail beyond).
VAULT_NAV = (120, 204)
NEW_ENTRY = (730, 678)
EDITOR_DICE = (884, 330)
GENERATOR_USE = (773, 501)
EDITOR_WEBSITE = (640, 420)
EDITOR_SAVE = (866, 54)
ROW_COPY = (793, 168)
LOCK = (789, 104)
os.makedirs(shots, exist_ok=True)
MASTER = "uçtan uca ana parola 2026"
TOTP = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
tmp = tempfile.mkdtemp()
failures = []

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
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
env.pop("DBUS_SESSION_BUS_ADDRESS", None)
xenv = dict(env)


def xdo(*args):
    return subprocess.run(["xdotool", *args], env=xenv, check=True, capture_output=True, text=True).stdout


def click(x, y):
    xdo("mousemove", "--sync", str(x), str(y))
    xdo("click", "1")
    time.sleep(0.3)


def type_text(text):
    xdo("type", "--delay", "20", text)


def key(*keys):
    xdo("key", *keys)
    time.sleep(0.2)


def shot(label):
    subprocess.run(["import", "-display", name, "-window", "root", os.path.join(shots, f"e2e-{label}.png")],
                   check=False)


def wait_for(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    failures.append("timed out waiting for " + what)
    return False


d = display.Display(name)


def clipboard_text():
    """The CLIPBOARD selection's UTF-8 text, as another program on the desktop reads it."""
    win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    selection = d.intern_atom("CLIPBOARD")
    target = d.intern_atom("UTF8_STRING")
    prop = d.intern_atom("KORVA_TEST_CLIP")
    if d.get_selection_owner(selection) == X.NONE:
        win.destroy()
        return ""
    win.convert_selection(selection, target, prop, X.CurrentTime)
    d.flush()
    deadline = time.monotonic() + 5
    text = None
    while time.monotonic() < deadline and text is None:
        while d.pending_events():
            event = d.next_event()
            if event.type == X.SelectionNotify:
                if event.property == X.NONE:
                    text = ""
                else:
                    value = win.get_full_property(prop, X.AnyPropertyType)
                    text = value.value.decode("utf-8") if value else ""
        time.sleep(0.05)
    win.destroy()
    return text or ""


def clipboard_targets():
    win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    selection = d.intern_atom("CLIPBOARD")
    prop = d.intern_atom("KORVA_TEST_TARGETS")
    win.convert_selection(selection, d.intern_atom("TARGETS"), prop, X.CurrentTime)
    d.flush()
    names = []
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and not names:
        while d.pending_events():
            event = d.next_event()
            if event.type == X.SelectionNotify and event.property != X.NONE:
                value = win.get_full_property(prop, Xatom.ATOM)
                names = [d.get_atom_name(a) for a in value.value] if value else []
        time.sleep(0.05)
    win.destroy()
    return names


vault_file = os.path.join(tmp, "Korva", "KorvaKasa", "vault.korva")
app = subprocess.Popen([korva], env=env)
try:
    wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Korva$"], env=xenv,
                                    capture_output=True).returncode == 0, "the Korva window")
    win = xdo("search", "--onlyvisible", "--name", "^Korva$").split()[0]
    xdo("windowmove", win, "0", "0")
    time.sleep(1.0)
    # The vault area in the sidebar.
    click(*VAULT_NAV)
    time.sleep(1.0)
    shot("1-create")
    # The master password field has the focus; Tab goes to the repeated field.
    type_text(MASTER)
    key("Tab")
    type_text(MASTER)
    key("Return")
    wait_for(lambda: os.path.exists(vault_file), "the vault file")
    time.sleep(1.0)
    shot("2-empty")

    # New entry: title, user name, a generated password, website and the one-time-code key.
    click(*NEW_ENTRY)
    time.sleep(1.0)
    type_text("Posta")
    key("Tab")
    type_text("ayse@example.com")
    shot("3-editor")
    # The dice inside the password field.
    click(*EDITOR_DICE)
    time.sleep(1.0)
    shot("4-generator")
    click(*GENERATOR_USE)
    time.sleep(0.5)
    click(*EDITOR_WEBSITE)
    type_text("https://posta.example.com")
    key("Tab")
    type_text(TOTP)
    shot("5-filled")
    click(*EDITOR_SAVE)
    time.sleep(1.0)
    shot("6-saved")

    # Copy the password from the list row; the clipboard holds it with the password-manager hint.
    click(*ROW_COPY)
    time.sleep(0.5)
    copied = clipboard_text()
    if len(copied) != 20:
        failures.append(f"clipboard holds {len(copied)} characters, not the 20 of a generated password")
    if "x-kde-passwordManagerHint" not in clipboard_targets():
        failures.append("the copied password carries no x-kde-passwordManagerHint")

    # Lock, then unlock with the master password.
    click(*LOCK)
    time.sleep(0.5)
    shot("7-locked")
    if clipboard_text() == copied:
        failures.append("the lock left the copied password on the clipboard")
    type_text(MASTER)
    key("Return")
    time.sleep(2.0)
    shot("8-unlocked")

    # Closed politely, as a window manager would.
    from Xlib import protocol
    window = d.create_resource_object("window", int(win))
    event = protocol.event.ClientMessage(window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
                                         data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
    window.send_event(event)
    d.flush()
    try:
        app.wait(timeout=30)
    except subprocess.TimeoutExpired:
        failures.append("korva did not exit")

    # The entry as the command line reads it.
    def korva_cli(*args):
        return subprocess.run([cli, "--data-dir", tmp, "--password-stdin", *args],
                              input=MASTER + "\n", capture_output=True, text=True, env=dict(env, LOCALAPPDATA=tmp))
    listing = korva_cli("--json", "vault", "list")
    if listing.returncode != 0:
        failures.append("korva-cli vault list failed: " + listing.stderr.strip())
    else:
        entries = json.loads(listing.stdout)
        entries = entries.get("entries", entries) if isinstance(entries, dict) else entries
        if len(entries) != 1:
            failures.append(f"{len(entries)} entries stored, not 1")
        else:
            shown = korva_cli("--json", "vault", "show", entries[0]["id"], "--reveal")
            if shown.returncode != 0:
                failures.append("korva-cli vault show failed: " + shown.stderr.strip())
            else:
                entry = json.loads(shown.stdout)
                entry = entry.get("entry", entry)
                if entry.get("title") != "Posta" or entry.get("username") != "ayse@example.com":
                    failures.append("stored entry differs: " + shown.stdout[:200])
                if entry.get("password") != copied:
                    failures.append("stored password is not the one copied")
                if entry.get("totp") != TOTP:
                    failures.append("stored one-time-code key differs")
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
