"""Two real korva windows, each on its own Xvfb with its own data folder and HOME, driven with real
key and mouse input against the real korva-sync-server on 127.0.0.1 (plain HTTP, loopback only).
A gets a note and a vault entry from korva-cli, then in the window: the notes password changed,
password-less opening off and on again, the server address, the two
scopes, the theme (appearance.json follows), "Eşitleme profili oluştur", "Şimdi eşitle", the
pairing dialog and "QR değerini kopyala". B: the address, the scopes, "Bu bilgisayarı mevcut
profile bağla" with the value pasted from the clipboard. A approves; B's join ends with the first
download, and korva-cli reads the note and the entry in B's folder. Then both add a page, A syncs,
and B's window merges ("Şimdi eşitle", "Birleştir", the notebook's password): korva-cli finds both
pages in both folders. Screenshots go to the folder given as the fourth argument."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from korva_window import KorvaWindow, report, wait_for as wait_until  # noqa: E402

korva, cli, server_program, shots = sys.argv[1:5]
FIRST_NOTES_PASSWORD = "ilk not parolasi 2024"
NOTES_PASSWORD = "ortak not parolasi 2024"
VAULT_PASSWORD = "ortak kasa parolasi 2024"
failures = []

# Window-relative positions at 1600x1000 (the settings column is centred, at most 820 wide). The
# page is scrolled to its top or its bottom before each use, so these do not depend on the scroll.
SETTINGS = (80, 930)
TOP = {"serverField": (867, 851), "createProfile": (643, 684), "joinProfile": (925, 684),
       "pairPhone": (607, 684), "syncNow": (792, 683), "changePassword": (700, 448),
       "requirePassword": (1287, 384)}
MESSAGE_LINE = 26  # a message above the card's buttons moves them down by one line
BOTTOM = {"notes": (1287, 604), "vault": (1287, 672), "light": (1177, 877), "dark": (1234, 877)}
DIALOG = {"copy": (854, 673), "approve": (960, 494), "merge": (1064, 577)}


def wait_for(what, check, timeout=30):
    value = wait_until(check, timeout, step=0.25)
    if not value:
        raise RuntimeError("timed out waiting for " + what)
    return value


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Computer:
    def __init__(self, name, base):
        self.name = name
        self.win = KorvaWindow(korva, os.path.join(shots, name), data=os.path.join(base, name))
        self.folder = os.path.join(self.win.data, "Korva")

    def cli(self, password, *args):
        done = subprocess.run([cli, "--password-stdin", *args], env=self.win.env, input=password + "\n",
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"{self.name}: korva-cli {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def start(self):
        self.win.start()
        # No window manager: the program's own size leaves part of the page below the fold.
        self.win.xdo("windowsize", self.win.window, "1600", "1000")
        self.win.xdo("windowmove", self.win.window, "0", "0")
        time.sleep(0.8)
        self.win.click(*SETTINGS, settle=1.5)

    def scroll(self, button):
        self.win.xdo("mousemove", "--window", self.win.window, "760", "500")
        self.win.xdo("click", "--repeat", "30", "--delay", "15", button)
        time.sleep(0.8)

    def top(self, name, message=True, scrolled=False):
        if not scrolled:
            self.scroll("4")
        x, y = TOP[name]
        self.win.click(x, y + (0 if message else -MESSAGE_LINE))

    def bottom(self, name):
        self.scroll("5")
        self.win.click(*BOTTOM[name])

    def enter_server(self, url):
        self.top("serverField", message=False)
        self.win.type(url)
        self.win.key("Return")

    def clipboard(self):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.win.env, capture_output=True,
                              text=True, timeout=10).stdout


base = tempfile.mkdtemp()
server = subprocess.Popen([server_program, "--port", "0", "--database", os.path.join(base, "sync.db"), "--quiet",
                           "--profile-limit", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
a = Computer("A", base)
b = Computer("B", base)
clipboard_owner = None
try:
    line = server.stdout.readline()
    found = re.search(r"listening on (http://127\.0\.0\.1:\d+/api/sync/v1)", line)
    if not found:
        raise RuntimeError("sync server: " + line.strip())
    url = found.group(1)

    a.cli(FIRST_NOTES_PASSWORD, "notes", "init")
    a.cli(FIRST_NOTES_PASSWORD, "notes", "add", "--title", "Gezi plani")
    a.cli(VAULT_PASSWORD, "vault", "init")
    subprocess.run([cli, "--password-stdin", "vault", "add", "--title", "Banka", "--username", "ayse"],
                   env=a.win.env, input=VAULT_PASSWORD + "\ngizli-1234\n", capture_output=True, text=True,
                   timeout=60, check=True)

    a.start()
    b.start()

    # A: the notes password changed, then password-less opening on and off again.
    notebook = os.path.join(a.folder, "KorvaNot", "notes.vault")
    security = os.path.join(a.folder, "notes_security_settings.json")
    before = os.stat(notebook).st_mtime_ns
    a.top("changePassword", message=False, scrolled=True)
    a.win.type(FIRST_NOTES_PASSWORD)
    a.win.key("Tab")
    a.win.type(NOTES_PASSWORD)
    a.win.key("Tab")
    a.win.type(NOTES_PASSWORD)
    a.win.key("Return")
    wait_for("the notes password change", lambda: os.stat(notebook).st_mtime_ns != before)
    time.sleep(1.0)
    a.win.click(*TOP["requirePassword"])
    a.win.type(NOTES_PASSWORD)
    a.win.key("Return")
    wait_for("password-less opening", lambda: read_json(security) == {"requirePassword": False})
    a.win.shot("A0-passwordless")
    a.win.click(*TOP["requirePassword"])
    a.win.type(NOTES_PASSWORD)
    a.win.key("Tab")
    a.win.type(NOTES_PASSWORD)
    a.win.key("Return")
    wait_for("the password back on", lambda: read_json(security) == {"requirePassword": True})
    time.sleep(1.0)
    # The dialogs wiped what was typed into them: neither password is left in A's memory.
    left = a.win.memory_holds([FIRST_NOTES_PASSWORD, NOTES_PASSWORD])
    if left:
        failures.append(f"A: after the password dialogs the program's memory still holds {left}")

    # A: the server address, both scopes, the theme both ways.
    a.enter_server(url)
    if read_json(os.path.join(a.folder, "sync_service_address.json")) != {"baseUrl": url}:
        failures.append("A: the server address was not kept")
    a.bottom("notes")
    a.win.click(*BOTTOM["vault"])
    appearance = os.path.join(a.folder, "appearance.json")
    a.win.click(*BOTTOM["dark"])
    wait_for("dark appearance", lambda: (read_json(appearance) or {}).get("themeMode") == "dark", 10)
    a.win.shot("A1-dark")
    a.win.click(*BOTTOM["light"])
    wait_for("light appearance", lambda: (read_json(appearance) or {}).get("themeMode") == "light", 10)
    prefs = read_json(os.path.join(a.folder, "sync_preferences.json"))
    if prefs != {"mailAccounts": False, "notes": True, "vault": True}:
        failures.append(f"A: scopes are {prefs}")

    # A: the profile and the first upload.
    a.top("createProfile")
    time.sleep(1.5)
    a.top("syncNow")
    time.sleep(1.0)
    a.win.shot("A2-sync")
    state = os.path.join(a.folder, "sync_server_state.json")
    wait_for("A's first upload", lambda: (read_json(state) or {}).get("revision") == 1)

    # B: the address and the scopes while A works.
    b.enter_server(url)
    b.bottom("notes")
    b.win.click(*BOTTOM["vault"])

    # A: the pairing dialog; its value through the copy button.
    a.top("pairPhone")
    time.sleep(1.5)
    a.win.click(*DIALOG["copy"], settle=0.5)
    value = a.clipboard().strip()
    a.win.shot("A3-pairing")
    if not value.startswith("korva-sync:v2:"):
        raise RuntimeError(f"clipboard of A holds {value[:14]!r}")

    # B: the join dialog, the value pasted from B's own clipboard.
    clipboard_owner = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-quiet"], env=b.win.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       text=True)
    clipboard_owner.stdin.write(value)
    clipboard_owner.stdin.close()
    time.sleep(0.3)
    b.top("joinProfile")
    time.sleep(0.8)
    b.win.key("ctrl+v")
    b.win.key("Return")
    time.sleep(1.0)
    b.win.shot("B1-waiting")

    # A: the request arrives in the open dialog (2-second refresh); approve it.
    time.sleep(2.5)
    a.win.shot("A4-request")
    a.win.click(*DIALOG["approve"], settle=1.0)
    a.win.shot("A5-approved")

    # B: approval, then the first download without a further click.
    b_state = os.path.join(b.folder, "sync_server_state.json")
    wait_for("B's first download", lambda: (read_json(b_state) or {}).get("revision") == 1)
    time.sleep(0.5)
    b.win.shot("B2-joined")

    for computer in (a, b):
        code = computer.win.close()
        if code != 0:
            failures.append(f"{computer.name}: korva exit code {code}")

    # The command line of the same folder talks to the server named in the window.
    status = json.loads(b.cli("", "--json", "sync", "status"))
    if not (status["configured"] and status["paired"] and status["lastRevision"] == 1):
        failures.append(f"B: korva-cli sync status is {status}")
    titles = [p["title"] for p in json.loads(b.cli(NOTES_PASSWORD, "--json", "notes", "list"))]
    if titles != ["Gezi plani"]:
        failures.append(f"B: notes are {titles}")
    entries = json.loads(b.cli(VAULT_PASSWORD, "--json", "vault", "list"))
    if [(e["title"], e["subtitle"]) for e in entries] != [("Banka", "ayse")]:
        failures.append(f"B: vault entries are {entries}")

    # Both add a page; A syncs first, then B presses "Şimdi eşitle" in its window and answers
    # "Birleştir" with the notebook's password: both pages end up on both.
    subprocess.run([cli, "--password-stdin", "notes", "add", "--title", "A sayfası"], env=a.win.env,
                   input=NOTES_PASSWORD + "\nA'nın notu\n", capture_output=True, text=True, timeout=60, check=True)
    subprocess.run([cli, "--password-stdin", "notes", "add", "--title", "B sayfası"], env=b.win.env,
                   input=NOTES_PASSWORD + "\nB'nin notu\n", capture_output=True, text=True, timeout=60, check=True)
    a.cli(NOTES_PASSWORD, "sync", "now")
    b.win.window = None
    b.start()
    b.top("syncNow", message=False)
    time.sleep(1.5)
    b.win.shot("B3-direction")
    b.win.click(*DIALOG["merge"], settle=1.0)
    b.win.shot("B4-merge-password")
    b.win.type(NOTES_PASSWORD)
    b.win.key("Return")
    wait_for("B's merge", lambda: (read_json(b_state) or {}).get("revision") == 3)
    time.sleep(0.5)
    b.win.shot("B5-merged")
    code = b.win.close()
    if code != 0:
        failures.append(f"B: korva exit code {code} after the merge")
    a.cli(NOTES_PASSWORD, "sync", "now")
    for computer in (a, b):
        titles = sorted(p["title"] for p in json.loads(computer.cli(NOTES_PASSWORD, "--json", "notes", "list")))
        if titles != ["A sayfası", "B sayfası", "Gezi plani"]:
            failures.append(f"{computer.name}: notes after the merge are {titles}")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    if clipboard_owner is not None and clipboard_owner.poll() is None:
        clipboard_owner.terminate()
        clipboard_owner.wait()
    a.win.stop()
    b.win.stop()
    server.terminate()
    server.wait()

report(failures)
