"""Drives the real korva window on a private Xvfb with real key and mouse input through the settings
page: the dark theme chosen with the mouse lands in appearance.json, the notes password is changed in
its dialog (korva-cli opens the notebook with the new one only), and password-less mode is turned off
and on again through its two dialogs. Screenshots of each step go to the folder given as the third
argument."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from korva_window import KorvaWindow, report  # noqa: E402

korva, cli, shots = sys.argv[1], sys.argv[2], sys.argv[3]
OLD = "ayarlar eski parola 1"
NEW = "ayarlar yeni parola 2"
LAST = "ayarlar son parola 33"
win = KorvaWindow(korva, shots)
data = os.path.join(win.data, "Korva")
failures = []


def cli_run(password, *args):
    return subprocess.run([cli, *args], env=win.env, input=password + "\n", capture_output=True, text=True,
                          timeout=60)


def read_json(name):
    try:
        with open(os.path.join(data, name), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def wait_for(check, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.2)
    failures.append(what)
    return False


# The window is 1280 x 720: sidebar 240, header 68, the settings column 820 wide from x 350.
SETTINGS_ITEM = (120, 650)
PASSWORD_SWITCH = (1127, 457)
CHANGE_ENTRY = (600, 520)

try:
    done = cli_run(OLD, "notes", "init", "--password-stdin")
    if done.returncode != 0:
        raise RuntimeError("korva-cli notes init: " + done.stderr.strip())
    win.start()
    win.click(*SETTINGS_ITEM)
    time.sleep(1.5)
    win.shot("1-settings")

    # The notes password, changed in its dialog: current, new, again, Enter.
    win.click(*CHANGE_ENTRY)
    time.sleep(0.8)
    win.type(OLD)
    win.key("Return")
    win.type(NEW)
    win.key("Return")
    win.type(NEW)
    win.shot("2-change-dialog")
    win.key("Return")
    time.sleep(3.0)
    win.shot("3-changed")
    if cli_run(NEW, "notes", "list", "--password-stdin").returncode != 0:
        failures.append("the notebook does not open with the new password")
    if cli_run(OLD, "notes", "list", "--password-stdin").returncode == 0:
        failures.append("the notebook still opens with the old password")

    # Password-less mode off: the switch asks for the current password.
    win.click(*PASSWORD_SWITCH)
    time.sleep(0.8)
    win.type(NEW)
    win.shot("4-current-password")
    win.key("Return")
    wait_for(lambda: read_json("notes_security_settings.json") == {"requirePassword": False},
             "password-less mode was not stored")
    time.sleep(0.5)
    win.shot("5-password-off")

    # And on again with a new password, typed twice.
    win.click(*PASSWORD_SWITCH)
    time.sleep(0.8)
    win.type(LAST)
    win.key("Return")
    win.type(LAST)
    win.shot("6-new-password")
    win.key("Return")
    wait_for(lambda: read_json("notes_security_settings.json") == {"requirePassword": True},
             "the password requirement was not stored again")
    time.sleep(0.5)
    if cli_run(LAST, "notes", "list", "--password-stdin").returncode != 0:
        failures.append("the notebook does not open with the password set in the dialog")

    # The theme: down to the application card, then the dark segment.
    win.xdo("mousemove", "--window", win.window, "760", "400")
    for _ in range(15):
        win.xdo("click", "5")
        time.sleep(0.05)
    time.sleep(0.6)
    win.shot("7-bottom")
    win.click(1074, 597)
    wait_for(lambda: read_json("appearance.json") == {"themeMode": "dark"}, "appearance.json does not say dark")
    time.sleep(0.8)
    win.shot("8-dark")
    win.click(1018, 597)
    wait_for(lambda: read_json("appearance.json") == {"themeMode": "light"}, "appearance.json does not say light")

    code = win.close()
    if code != 0:
        failures.append(f"korva exit code {code}")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
