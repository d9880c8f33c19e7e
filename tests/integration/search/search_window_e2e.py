"""Drives the real korva window on a private Xvfb with real key and mouse input: a notebook with
two pages made by korva-cli, the notes area unlocked, then Ctrl+K, part of a page's title, Enter:
the notes area shows that page, and text typed next lands in it. Screenshots go to the folder
given as the third argument."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from korva_window import KorvaWindow, report  # noqa: E402

korva, cli, shots = sys.argv[1], sys.argv[2], sys.argv[3]
PASSWORD = "arama sinamasi 2024"
win = KorvaWindow(korva, shots)
failures = []


def cli_run(*args):
    done = subprocess.run([cli, *args], env=win.env, input=PASSWORD + "\n", capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"korva-cli {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


try:
    cli_run("notes", "init", "--password-stdin")
    cli_run("notes", "add", "--title", "Gezi plani", "--password-stdin")
    cli_run("notes", "add", "--title", "Alisveris listesi", "--password-stdin")
    win.start()
    win.click(120, 154)  # the notes area, second in the sidebar
    time.sleep(1.0)
    win.type(PASSWORD)
    win.key("Return")
    time.sleep(2.5)
    win.shot("1-unlocked")
    win.key("ctrl+k")
    time.sleep(0.8)
    win.type("gezi")
    time.sleep(0.8)
    win.shot("2-search")
    win.key("Return")
    time.sleep(1.5)
    win.shot("3-opened")
    # The opened page's empty first block; what is typed there must land in "Gezi plani".
    win.click(744, 260)
    win.type("bulundu")
    time.sleep(0.5)
    win.shot("4-typed")
    code = win.close()
    if code != 0:
        failures.append(f"korva exit code {code}")
    pages = {p["title"]: p["id"] for p in json.loads(cli_run("--json", "notes", "list", "--password-stdin"))}
    for title, expected in (("Gezi plani", "bulundu"), ("Alisveris listesi", "")):
        text = cli_run("notes", "show", pages[title], "--password-stdin").strip()
        if text != expected:
            failures.append(f"{title!r} holds {text!r}, expected {expected!r}")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
