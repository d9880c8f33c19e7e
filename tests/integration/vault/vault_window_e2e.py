"""Drives the real korva window on a private Xvfb with real key and mouse input: creates a vault,
adds a login with a generated password and a one-time-code key, a login with a typed and one with a
pasted password, a card, an identity and a secure note; copies the password and the one-time code
(checked against a code computed here), locks, looks through the running program's memory for the
master password and the entries' secrets, unlocks, minimises (the vault locks), closes, and reads
every entry back with korva-cli. Screenshots go to the folder given third."""
import base64
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from korva_window import KorvaWindow, report  # noqa: E402
from Xlib import X, Xatom, display as xdisplay  # noqa: E402

korva, cli, shots = sys.argv[1], sys.argv[2], sys.argv[3]

# Window-relative points of the 1280x720 window: sidebar 0-240, header 0-68; in the vault area the
# filter pane 240-460, the list 461-821 and the detail beyond.
VAULT_NAV = (120, 204)
NEW_ENTRY = (730, 678)
NEW_ENTRY_EDGE = (795, 690)     # the button's own colour, beside its label
LOCK = (789, 104)
# The list shows the newest entry first: the first login made is the sixth row.
POSTA_ROW = (560, 488)
POSTA_COPY = (793, 488)         # its "Parolayı kopyala"
DETAIL_TOTP_COPY = (1227, 327)  # "Kodu kopyala" in its detail
# The editor dialog: 580 wide, centred; its form starts under a 60 high title bar.
EDITOR_SAVE = (866, 54)
EDITOR_TYPES = {"login": (437, 126), "card": (572, 126), "identity": (707, 126), "note": (842, 126)}
EDITOR_TITLE = (640, 190)
EDITOR_PASSWORD = (600, 330)
EDITOR_DICE = (884, 330)
EDITOR_WEBSITE = (640, 420)
GENERATOR_USE = (773, 501)

MASTER = "uctan uca Ana-Parola 2026"
TOTP = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
TYPED = "Elle-Yazilan-Parola-77"
PASTED = "Yapistirilan-Parola-91"
CARD_NUMBER = "4111 1111 1111 4242"
NATIONAL_ID = "38561029474"
NOTE_BODY = "Ag: EvAgi anahtar 5521"

win = KorvaWindow(korva, shots)
failures = []
vault_file = os.path.join(win.data, "Korva", "KorvaKasa", "vault.korva")


def totp_code(secret, at):
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    digest = hmac.new(key, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return f"{value % 1000000:06d}"


class Clipboard:
    """The CLIPBOARD selection as another program on the desktop sees it: read back, or owned
    with a text of our own (answered from a thread, as a clipboard owner must)."""

    def __init__(self, name):
        self.d = xdisplay.Display(name)
        self.win = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.selection = self.d.intern_atom("CLIPBOARD")

    def _convert(self, target_name, timeout=5):
        if self.d.get_selection_owner(self.selection) == X.NONE:
            return None
        prop = self.d.intern_atom("KORVA_TEST_CLIP")
        self.win.delete_property(prop)
        self.win.convert_selection(self.selection, self.d.intern_atom(target_name), prop, X.CurrentTime)
        self.d.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while self.d.pending_events():
                event = self.d.next_event()
                if event.type == X.SelectionNotify:
                    if event.property == X.NONE:
                        return None
                    return self.win.get_full_property(prop, X.AnyPropertyType)
            time.sleep(0.05)
        return None

    def text(self):
        value = self._convert("UTF8_STRING")
        return value.value.decode("utf-8") if value else ""

    def targets(self):
        value = self._convert("TARGETS")
        return [self.d.get_atom_name(a) for a in value.value] if value else []

    def data(self, target):
        value = self._convert(target)
        return bytes(value.value) if value else b""

    def own(self, text):
        """Holds `text` on the clipboard until another program takes it."""
        d = xdisplay.Display(self.d.get_display_name())
        owner = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        selection = d.intern_atom("CLIPBOARD")
        targets = d.intern_atom("TARGETS")
        textual = [d.intern_atom(n) for n in ("UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8",
                                                 "text/plain")]
        owner.set_selection_owner(selection, X.CurrentTime)
        d.flush()

        def serve():
            from Xlib.protocol import event as xevent
            while True:
                try:
                    event = d.next_event()
                except Exception:  # noqa: BLE001 - the display went away with the test
                    return
                if event.type == X.SelectionClear:
                    break
                if event.type != X.SelectionRequest:
                    continue
                prop = event.property or event.target
                if event.target == targets:
                    event.requestor.change_property(prop, Xatom.ATOM, 32, [targets, *textual])
                elif event.target in textual:
                    event.requestor.change_property(prop, event.target, 8, text.encode("utf-8"))
                else:
                    prop = X.NONE
                event.requestor.send_event(xevent.SelectionNotify(
                    time=event.time, requestor=event.requestor, selection=event.selection, target=event.target,
                    property=prop), event_mask=0)
                d.flush()
            d.close()

        threading.Thread(target=serve, daemon=True).start()
        time.sleep(0.3)


def pixel(x, y):
    """The colour at a window-relative point, as (r, g, b)."""
    d = xdisplay.Display(win.display)
    target = d.create_resource_object("window", int(win.window))
    image = target.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF)
    d.close()
    b, g, r = image.data[0], image.data[1], image.data[2]
    return (r, g, b)


def new_entry(kind):
    win.click(*NEW_ENTRY, settle=1.0)
    if kind != "login":
        win.click(*EDITOR_TYPES[kind], settle=0.6)
        win.click(*EDITOR_TITLE)


def fill(*values):
    """Types each value into the next field, Tab between them."""
    for i, value in enumerate(values):
        if i:
            win.key("Tab")
        if value:
            win.type(value)


def save_entry(step):
    win.shot(step)
    win.click(*EDITOR_SAVE, settle=1.5)


def cli_run(*args):
    done = subprocess.run([cli, *args], env=win.env, input=MASTER + "\n", capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"korva-cli {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


try:
    win.start()
    clip = Clipboard(win.display)
    win.click(*VAULT_NAV, settle=1.0)
    win.shot("01-create")
    # The master password field has the focus; Tab goes to the repeated one, Enter creates.
    win.type(MASTER)
    win.key("Tab")
    win.type(MASTER)
    win.key("Return")
    deadline = time.monotonic() + 30
    while not os.path.exists(vault_file) and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(1.0)
    win.shot("02-empty")
    if not os.path.exists(vault_file):
        raise RuntimeError("no vault file after create")

    # A login with a generated password and a one-time-code key.
    new_entry("login")
    fill("Posta", "ayse@example.com")
    win.shot("03-editor")
    win.click(*EDITOR_DICE, settle=1.0)
    win.shot("04-generator")
    win.click(*GENERATOR_USE, settle=0.6)
    win.click(*EDITOR_WEBSITE)
    fill("https://posta.example.com", TOTP)
    save_entry("05-login-filled")

    # A login whose password is typed, one whose password is pasted from another program.
    new_entry("login")
    fill("Forum", "ayse", TYPED, "forum.example.org")
    save_entry("06-typed")
    clip.own(PASTED)
    new_entry("login")
    fill("Banka", "ayse.b")
    win.click(*EDITOR_PASSWORD)
    win.key("ctrl+v")
    win.key("Tab")
    fill("www.banka.example.com")
    save_entry("07-pasted")

    new_entry("card")
    fill("Maas karti", "AYSE YILMAZ", CARD_NUMBER, "08/29", "123")
    save_entry("08-card")
    new_entry("identity")
    fill("Kimligim", "Ayse Yilmaz", NATIONAL_ID, "ayse@example.com", "+90 555 000 00 00")
    save_entry("09-identity")
    new_entry("note")
    fill("Wi-Fi", "", NOTE_BODY)
    save_entry("10-note")
    win.shot("11-list")

    # The one-time code the detail offers is the one computed here from the key and the time.
    win.click(*POSTA_ROW, settle=1.0)
    win.shot("12-detail")
    unlocked_colour = pixel(*NEW_ENTRY_EDGE)
    before = time.time()
    win.click(*DETAIL_TOTP_COPY, settle=0.8)
    code = clip.text()
    after = time.time()
    if code not in {totp_code(TOTP, before), totp_code(TOTP, after)}:
        failures.append(f"the one-time code copied is {code!r}, not {totp_code(TOTP, after)}")

    # Copy the row's password: the clipboard holds it with the password-manager hint.
    win.click(*POSTA_COPY, settle=0.8)
    win.shot("13-copied")
    copied = clip.text()
    targets = clip.targets()
    if "x-kde-passwordManagerHint" not in targets:
        failures.append(f"the copied password carries no x-kde-passwordManagerHint (targets {targets})")
    elif clip.data("x-kde-passwordManagerHint") != b"secret":
        failures.append("the password-manager hint is not 'secret'")

    # Lock: the clipboard that still holds the copied password is emptied.
    win.click(*LOCK, settle=1.0)
    win.shot("14-locked")
    if copied and clip.text() == copied:
        failures.append("the lock left the copied password on the clipboard")

    # The locked program's memory holds neither the master password nor an entry's secrets.
    time.sleep(1.0)
    secrets = {"master password": MASTER, "typed password": TYPED, "pasted password": PASTED,
               "one-time-code key": TOTP, "card number": CARD_NUMBER, "national id": NATIONAL_ID,
               "note body": NOTE_BODY}
    if copied:
        secrets["generated password"] = copied
    found = win.memory_places(secrets.values())
    for name, text in sorted(secrets.items()):
        if text in found:
            failures.append(f"after the lock the {name} is still in memory ({', '.join(sorted(found[text]))})")

    win.type(MASTER)
    win.key("Return")
    time.sleep(2.5)
    win.shot("15-unlocked")
    if pixel(*NEW_ENTRY_EDGE) != unlocked_colour:
        failures.append("the vault did not unlock")

    # Minimised as a window manager marks it (WM_STATE iconic): the vault locks.
    d = xdisplay.Display(win.display)
    target = d.create_resource_object("window", int(win.window))
    wm_state = d.intern_atom("WM_STATE")
    target.change_property(wm_state, wm_state, 32, [3, 0])
    d.sync()
    time.sleep(1.0)
    target.change_property(wm_state, wm_state, 32, [1, 0])
    d.sync()
    d.close()
    time.sleep(1.0)
    win.shot("16-after-minimise")
    if pixel(*NEW_ENTRY_EDGE) == unlocked_colour:
        failures.append("minimising left the vault open")

    code = win.close()
    if code != 0:
        failures.append(f"korva exit code {code}")

    entries = json.loads(cli_run("--json", "vault", "list", "--password-stdin"))
    entries = entries.get("entries", entries) if isinstance(entries, dict) else entries
    by_title = {e["title"]: e for e in entries}
    expected_titles = {"Posta", "Forum", "Banka", "Maas karti", "Kimligim", "Wi-Fi"}
    if set(by_title) != expected_titles:
        failures.append(f"stored titles {sorted(by_title)}")

    def shown(title):
        return json.loads(cli_run("--json", "vault", "show", by_title[title]["id"], "--reveal", "--password-stdin"))

    if "Posta" in by_title:
        posta = shown("Posta")
        if posta.get("username") != "ayse@example.com" or posta.get("website") != "https://posta.example.com":
            failures.append(f"Posta stored as {posta}")
        if posta.get("totp") != TOTP:
            failures.append("the one-time-code key was not stored")
        if len(posta.get("password", "")) != 20:
            failures.append("the generated password is not 20 characters long")
        if copied and posta.get("password") != copied:
            failures.append("the copied password is not Posta's")
    if "Forum" in by_title and shown("Forum").get("password") != TYPED:
        failures.append("the typed password was not stored")
    if "Banka" in by_title and shown("Banka").get("password") != PASTED:
        failures.append("the pasted password was not stored")
    if "Maas karti" in by_title:
        fields = shown("Maas karti").get("fields", {})
        if fields != {"cardholder": "AYSE YILMAZ", "cardNumber": CARD_NUMBER, "cardExpiry": "08/29",
                      "cardCvv": "123"}:
            failures.append(f"card fields {fields}")
    if "Kimligim" in by_title:
        fields = shown("Kimligim").get("fields", {})
        if fields.get("nationalId") != NATIONAL_ID or fields.get("phone") != "+90 555 000 00 00":
            failures.append(f"identity fields {fields}")
    if "Wi-Fi" in by_title and shown("Wi-Fi").get("notes") != NOTE_BODY:
        failures.append("the note's body was not stored")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
