"""Drives the real korva window on a private Xvfb with real key and mouse input: opens the notes
area, creates a notebook, adds a page, writes a heading and a bullet, switches areas, closes the
program, and reads the page back with korva-cli. Screenshots of each step go to the folder given
as the third argument."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from korva_window import KorvaWindow, report  # noqa: E402

korva, cli, shots = sys.argv[1], sys.argv[2], sys.argv[3]
PASSWORD = "uçtan uca parola 2024"
win = KorvaWindow(korva, shots)
failures = []


def cli_run(*args):
    return subprocess.run([cli, *args], env=win.env, input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)


try:
    win.start()
    # The notes area is the second item of the sidebar (wide layout).
    win.click(120, 154)
    time.sleep(1.0)
    win.shot("1-create")
    # The password field has the focus; Tab reaches the confirmation, Enter creates.
    win.type(PASSWORD)
    win.key("Tab")
    win.type(PASSWORD)
    win.key("Return")
    time.sleep(2.0)
    win.shot("2-workbench")
    # "Yeni not": the new page opens with its title in focus.
    win.click(240 + 140, 68 + 133)
    time.sleep(1.0)
    win.type("Gezi planı")
    win.key("Return")
    win.type("# Başlık İçin")
    win.key("Return")
    win.type("- ğüşöç madde")
    time.sleep(0.3)
    win.shot("3-typed")
    # Switch to the mail area and back: the editor closes and saves.
    win.click(120, 104)
    time.sleep(1.0)
    win.click(120, 154)
    time.sleep(1.0)
    win.shot("4-back")
    # "Kilitle" in the page list's header: once locked, the password is gone from the program's
    # memory. Freed copies of page texts can still be found in the heap (the text fields and the
    # script engine free them unwiped), so those are only reported.
    win.click(240 + 180, 68 + 30)
    time.sleep(1.5)
    win.shot("5-locked")
    left = win.memory_holds([PASSWORD, "ğüşöç madde", "Başlık İçin"])
    if left:
        failures.append(f"after the lock the program's memory still holds {left}")
    code = win.close()
    if code is None:
        failures.append("korva did not exit after close")
    elif code != 0:
        failures.append(f"korva exit code {code}")

    listed = cli_run("--json", "notes", "list", "--password-stdin")
    if listed.returncode != 0:
        failures.append("notes list failed: " + listed.stderr.strip())
    else:
        pages = json.loads(listed.stdout)
        plan = [p for p in pages if p["title"] == "Gezi planı"]
        if len(plan) != 1:
            failures.append(f"expected one page titled Gezi planı, found {[p['title'] for p in pages]}")
        else:
            shown = cli_run("notes", "show", plan[0]["id"], "--password-stdin")
            body = shown.stdout.strip()
            if body != "Başlık İçin\n• ğüşöç madde":
                failures.append(f"page text is {body!r}")
            page = json.loads(cli_run("--json", "notes", "show", plan[0]["id"], "--password-stdin").stdout)
            kinds = [(b["t"], b["x"]) for b in page["blocks"]]
            if kinds != [("h1", "Başlık İçin"), ("ul", "ğüşöç madde")]:
                failures.append(f"blocks are {kinds}")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
