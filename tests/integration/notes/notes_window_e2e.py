"""Drives the real korva window on a private Xvfb with real key and mouse input, then reads the
notebook back with korva-cli after each run of the program:

1. create a notebook, add a page, write a heading, a bullet and a paragraph, drag the paragraph by
   its handle above the heading, nest a sub-page under the page, switch areas, lock and unlock,
   find the page by a search without its Turkish letters and rename it, lock again;
2. with the notebook set to open without a password and no stored key: the recovery form, opened
   with the old master password; then delete the page, answering the sub-page question;
3. the next start opens the notebook without asking.

Screenshots of each step go to the folder given as the third argument."""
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

# Window-relative positions in the wide layout (1280 x 720): the sidebar, the page list (from
# x 240, 280 wide) and the editor beside it.
NOTES_AREA = (120, 154)
MAIL_AREA = (120, 104)
LOCK_BUTTON = (420, 98)
SEARCH_FIELD = (380, 155)
NEW_PAGE = (380, 201)
FIRST_ROW_Y = 257
ROW_HEIGHT = 36
ROW_MENU_X = 497
PARAGRAPH_HANDLE = (558, 345)
HEADING_TOP = 265
TITLE_END = (1000, 209)
DELETE_CONFIRM = (816, 420)


def row(i):
    return (330, FIRST_ROW_Y + ROW_HEIGHT * i)


def cli_run(*args, password=True):
    return subprocess.run([cli, *args], env=win.env, input=PASSWORD + "\n" if password else "",
                          capture_output=True, text=True, timeout=60)


def pages_in_file(password=True):
    listed = cli_run("--json", "notes", "list", *(["--password-stdin"] if password else []), password=password)
    if listed.returncode != 0:
        failures.append("notes list failed: " + listed.stderr.strip())
        return None
    return json.loads(listed.stdout)


def page_in_file(page_id, password=True):
    shown = cli_run("--json", "notes", "show", page_id, *(["--password-stdin"] if password else []),
                    password=password)
    return json.loads(shown.stdout) if shown.returncode == 0 else None


def row_menu(i, item, first=FIRST_ROW_Y):
    """Opens the row's "more" menu and taps its item: 0 "Alt sayfa ekle", 1 favourite, 2 "Sil"."""
    x, y = ROW_MENU_X, first + ROW_HEIGHT * i
    win.click(x, y, settle=0.6)
    win.click(x + 40, y + 14 + 24 + 48 * item, settle=0.8)


def drag(start, end, steps=12):
    win.xdo("mousemove", "--window", win.window, str(start[0]), str(start[1]))
    time.sleep(0.2)
    win.xdo("mousedown", "1")
    time.sleep(0.2)
    for step in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * step // steps
        y = start[1] + (end[1] - start[1]) * step // steps
        win.xdo("mousemove", "--window", win.window, str(x), str(y))
        time.sleep(0.05)
    time.sleep(0.2)
    win.xdo("mouseup", "1")
    time.sleep(0.6)


def closed(step):
    code = win.close()
    if code is None:
        failures.append(f"{step}: korva did not exit after close")
    elif code != 0:
        failures.append(f"{step}: korva exit code {code}")


try:
    # 1. A new notebook with a page, its blocks reordered, a sub-page, lock, unlock and search.
    win.window = None
    win.start()
    win.click(*NOTES_AREA)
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
    win.click(*NEW_PAGE)
    time.sleep(1.0)
    win.type("Gezi planı")
    win.key("Return")
    win.type("# Başlık İçin")
    win.key("Return")
    win.type("- ğüşöç madde")
    # Enter twice: a new bullet, then an empty bullet ends the list as a paragraph.
    win.key("Return")
    win.key("Return")
    win.type("Son satır")
    time.sleep(0.3)
    win.shot("3-typed")
    # The paragraph's drag handle (left of its text) pulled above the heading.
    drag(PARAGRAPH_HANDLE, (PARAGRAPH_HANDLE[0], HEADING_TOP))
    win.shot("4-dragged")
    # A sub-page from the row menu: it is selected with its title in focus, the parent expanded.
    row_menu(0, 0)
    time.sleep(0.8)
    win.type("Alt sayfa")
    time.sleep(0.3)
    win.shot("5-nested")
    # Switch to the mail area and back: the editor closes and saves.
    win.click(*MAIL_AREA)
    time.sleep(1.0)
    win.click(*NOTES_AREA)
    time.sleep(1.0)
    win.shot("6-back")
    # "Kilitle", then the unlock form: the password and Enter.
    win.click(*LOCK_BUTTON)
    time.sleep(1.5)
    win.shot("7-locked")
    win.type(PASSWORD)
    win.key("Return")
    time.sleep(2.0)
    win.shot("8-unlocked")
    # The search without Turkish letters finds "Gezi planı" alone (the newer "Alt sayfa" would
    # come first otherwise); its title gets " 2".
    win.click(*SEARCH_FIELD)
    win.type("PLANI")
    time.sleep(0.5)
    win.shot("9-search")
    win.click(*row(0), settle=0.8)
    win.click(*TITLE_END)
    win.key("End")
    win.type(" 2")
    time.sleep(0.3)
    win.shot("10-renamed")
    # Locked again: neither the password nor a page's text is left in the program's memory.
    win.click(*LOCK_BUTTON)
    time.sleep(1.5)
    win.shot("11-locked-again")
    left = win.memory_holds([PASSWORD, "ğüşöç madde", "Başlık İçin", "Son satır"])
    if left:
        failures.append(f"after the lock the program's memory still holds {left}")
    closed("first run")

    pages = pages_in_file()
    if pages is not None:
        by_title = {p["title"]: p for p in pages}
        if sorted(by_title) != ["Alt sayfa", "Gezi planı 2"]:
            failures.append(f"pages after the first run: {sorted(by_title)}")
        else:
            plan, child = by_title["Gezi planı 2"], by_title["Alt sayfa"]
            if child.get("parentId") != plan["id"]:
                failures.append(f"the sub-page's parent is {child.get('parentId')!r}, not {plan['id']!r}")
            page = page_in_file(plan["id"])
            kinds = [(b["t"], b["x"]) for b in page["blocks"]] if page else None
            if kinds != [("p", "Son satır"), ("h1", "Başlık İçin"), ("ul", "ğüşöç madde")]:
                failures.append(f"blocks are {kinds}")

    # 2. Password-less with no stored key: the recovery form; then the delete question.
    settings = os.path.join(win.data, "Korva", "notes_security_settings.json")
    with open(settings, "w") as out:
        json.dump({"requirePassword": False}, out)
    win.window = None
    win.start()
    win.click(*NOTES_AREA)
    time.sleep(1.5)
    win.shot("12-recovery")
    win.type(PASSWORD)
    win.key("Return")
    time.sleep(2.5)
    win.shot("13-recovered")
    # The tree: "Gezi planı 2" (collapsed) is the only top row; without "Kilitle" the header is
    # 8 pixels lower.
    row_menu(0, 2, first=FIRST_ROW_Y - 8)
    time.sleep(0.5)
    win.shot("14-delete-question")
    win.click(*DELETE_CONFIRM, settle=1.5)
    win.shot("15-deleted")
    closed("recovery run")

    # 3. The stored key now opens the notebook by itself: the workbench with no page.
    win.window = None
    win.start()
    win.click(*NOTES_AREA)
    time.sleep(1.5)
    win.shot("16-opens-by-itself")
    closed("third run")
    pages = pages_in_file(password=False)
    if pages is not None and pages != []:
        failures.append(f"pages after the delete: {[p['title'] for p in pages]}")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
