#!/usr/bin/python3
"""The less travelled mail flows in the real korva window on a private Xvfb, with real key and
mouse input: the add-account dialog's checks, a test login against an unreachable server, a wrong
password over an unencrypted connection and the right one; loading older messages of a folder
larger than the first sync; the compose editor's checks and its close question (keep writing,
save, discard) and a saved draft sent; a missing stored password asked for (wrong answer, cancel,
right answer) after a restart in the dark theme; the compact layout's source picker; the account
menu and the account's removal. Each effect is checked on the servers or on disk.

  mail_flows_e2e.py KORVA KORVA_CLI SERVERS_JSON SHOTS_DIR
"""
import glob
import imaplib
import json
import os
import time

from mail_e2e import arguments, imap_login, sent_with
from korva_window import KorvaWindow, report, wait_for  # on the path mail_e2e sets

korva, cli, servers, shots = arguments()
user, password = "cem@korva.test", servers["users"]["cem@korva.test"]
dovecot_log = os.path.join(servers["dir"], "dovecot.log")
stamp = int(time.time() * 1000)
draft_subject = "Taslak %d" % stamp
OLDER = 320  # more than the first sync of a folder loads

imap = imap_login(servers, user, empty=True)
base = time.time() - 86400 * 3
for i in range(1, OLDER + 1):
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(base + i * 60))
    imap.append("INBOX", "", imaplib.Time2Internaldate(base + i * 60),
                ("From: Deniz <deniz@korva.test>\r\nTo: %s\r\nSubject: Eski ileti %03d\r\nDate: %s\r\n"
                 "Message-ID: <eski-%d-%03d@korva.test>\r\n\r\nSıra %d.\r\n" % (user, i, date, stamp, i, i))
                .encode("utf-8"))
imap.logout()

win = KorvaWindow(korva, shots, env={"SSL_CERT_FILE": servers["ca"]})
post = os.path.join(win.data, "Korva", "KorvaPost")
accounts_file = os.path.join(post, "accounts.json")
drafts_file = os.path.join(post, "drafts.json")
secrets = os.path.join(win.data, "Korva", "mail-secrets")
failures = []

click, field = win.screen_click, win.fill


def shot(name):
    win.shot("flows_" + name)


def resize(width, height=900):
    win.resize(width, height)


def accounts():
    try:
        return [a.get("email") for a in json.load(open(accounts_file))]
    except (OSError, ValueError):
        return []


def account():
    return next(a for a in json.load(open(accounts_file)) if a.get("email") == user)


def drafts():
    try:
        return json.load(open(drafts_file))
    except (OSError, ValueError):
        return []


def cached(text):
    return any(text in open(path, encoding="utf-8", errors="replace").read()
               for path in glob.glob(os.path.join(post, "cache", "*", "*.json")))


def refused_logins(tls):
    """The failed logins of the user in the server's log, over TLS or in the clear."""
    lines = [line for line in open(dovecot_log, errors="replace")
             if "auth failed" in line and "user=<%s>" % user in line]
    return [line for line in lines if (", TLS" in line) == tls]


def secret_count():
    return len(os.listdir(secrets)) if os.path.isdir(secrets) else 0


def list_to_end():
    """Drags the message list's scroll bar to its end, as a person would in a long folder."""
    win.xdo("mousemove", "--window", win.window, "854", "480")
    time.sleep(0.5)
    win.xdo("mousedown", "1")
    time.sleep(0.2)
    for y in (600, 750, 880, 895):
        win.xdo("mousemove", "--window", win.window, "854", str(y))
        time.sleep(0.1)
    win.xdo("mouseup", "1")
    time.sleep(1.5)


try:
    win.start()
    resize(1400)
    time.sleep(1)

    # The add-account dialog's checks, each shown inside it.
    click(829, 604)  # "Hesap ekle"
    time.sleep(1)
    click(900, 616)  # "Bağlan" with nothing typed
    shot("add_invalid_address")
    click(710, 353)
    win.type(user)
    click(900, 630)  # "Bağlan" without a password; the servers were guessed from the address
    shot("add_no_password")
    click(710, 421)
    win.type("yanlis-parola")
    click(620, 528)  # server settings
    time.sleep(0.5)
    click(660, 479)
    win.key("ctrl+a", "BackSpace")
    click(900, 752)  # "Bağlan" without an IMAP host
    shot("add_no_host")
    # An unreachable server: the port does not parse and falls back to 993, where nothing listens.
    field(660, 479, "127.0.0.1")
    field(868, 479, "x99")
    field(660, 599, "127.0.0.1")
    shot("add_unreachable")
    click(900, 752)
    time.sleep(3)
    shot("add_unreachable_toast")
    if accounts():
        failures.append("a test login against an unreachable server added %s" % accounts())

    # Opened again after the failure, the dialog keeps the address and the servers: the plain IMAP
    # port without encryption (with its warning), and a wrong password.
    click(829, 604)
    time.sleep(1)
    shot("add_kept")
    field(866, 492, str(servers["imap"]))
    click(657, 544)  # the IMAP security choice
    time.sleep(0.7)
    click(580, 641)  # "Yok (güvensiz)"
    time.sleep(0.7)
    field(660, 581, "localhost")
    field(868, 581, str(servers["smtps"]))
    shot("add_insecure_warning")
    refused_before = len(refused_logins(tls=False))
    click(710, 281)
    win.type("yanlis-parola")
    win.key("Return")  # Enter in the password field connects
    time.sleep(3)
    shot("add_wrong_password_toast")
    if accounts():
        failures.append("a refused login added %s" % accounts())
    if len(refused_logins(tls=False)) <= refused_before:
        failures.append("no refused login in the clear reached the server for the security choice none")

    # Once more: implicit TLS and the right password.
    click(829, 604)
    time.sleep(1)
    field(868, 461, str(servers["imaps"]))
    click(660, 513)
    time.sleep(0.7)
    shot("add_security_popup")
    click(580, 513)  # "SSL/TLS": the list opens over the choice, its first entry on top
    time.sleep(0.7)
    click(700, 320)
    win.type(password)
    shot("add_ready")
    click(899, 738)  # "Bağlan"
    if not wait_for(lambda: user in accounts(), 30):
        shot("add_failure")
        raise RuntimeError("the account was not added")
    saved = account()
    if (saved.get("host"), saved.get("imap_port"), saved.get("imap_security")) != \
            ("127.0.0.1", servers["imaps"], "ssl"):
        failures.append("the account was stored with other IMAP settings: %s" % saved)
    if secret_count() != 1:
        failures.append("the password was not stored (%d secrets)" % secret_count())
    time.sleep(4)
    shot("added")

    # "Daha eski iletileri yükle" at the end of a folder the first sync loaded only partly.
    if cached("Eski ileti 001"):
        failures.append("the first sync already loaded the oldest message")
    list_to_end()
    shot("load_older_button")
    click(690, 876)  # the button under the last row
    time.sleep(0.05)
    shot("load_older_busy")
    if not wait_for(lambda: cached("Eski ileti 001"), 20):
        failures.append("the older messages were not loaded into the cache")
    list_to_end()
    shot("load_older_done")

    # The compose editor's checks.
    click(374, 110)  # "Yeni ileti"
    time.sleep(1)
    click(1017, 151)  # "Gönder" with no recipient
    shot("compose_no_recipient")
    click(600, 226)
    win.type("deniz@korva")
    click(1017, 151)
    shot("compose_invalid_address")
    click(600, 226)
    win.key("End")
    win.type(".test")
    click(1025, 226)  # "Bilgi / Gizli"
    click(1017, 151)
    shot("compose_no_text")
    click(600, 358)
    win.type("kimse@yok")
    click(1017, 151)
    shot("compose_invalid_bcc")
    click(600, 358)
    win.key("ctrl+a", "BackSpace")
    click(600, 424)
    win.type(draft_subject)
    click(600, 560)
    win.type("Merhaba Deniz, yarın görüşelim.")
    click(358, 151)  # "Kapat": the question
    time.sleep(0.6)
    shot("compose_question")
    click(727, 511)  # "Yazmaya devam et"
    time.sleep(0.6)
    click(358, 151)
    time.sleep(0.6)
    click(866, 511)  # "Taslak kaydet"
    time.sleep(1)
    shot("compose_saved")
    if [d.get("subject") for d in drafts()] != [draft_subject]:
        failures.append("the saved draft is not the only one: %s" % drafts())
    click(374, 110)
    time.sleep(1)
    win.type("atilacak@korva.test")
    click(358, 151)
    time.sleep(0.6)
    click(612, 511)  # "Sil"
    time.sleep(1)
    if len(drafts()) != 1:
        failures.append("a discarded message was kept as a draft: %s" % drafts())
    click(332, 204)  # "Taslaklarım"
    time.sleep(1)
    shot("drafts")
    click(600, 218)  # the draft
    time.sleep(1)
    shot("draft_reopened")
    click(1017, 151)  # "Gönder"
    if not wait_for(lambda: sent_with(servers, draft_subject.split()[-1]), 30):
        failures.append("the draft reopened from the list was not sent")
    if not wait_for(lambda: not drafts(), 10):
        failures.append("the sent draft stayed in the list: %s" % drafts())
    time.sleep(1)
    click(469, 292)  # the account menu
    time.sleep(0.6)
    shot("account_menu")
    click(510, 342)  # "Şimdi eşitle"
    time.sleep(2)

    # The stored password gone: after a restart (in the dark theme) the first sync asks for it.
    code = win.close()
    if code != 0:
        failures.append(f"korva did not close cleanly ({code})")
    for path in glob.glob(os.path.join(secrets, "*")):
        os.remove(path)
    with open(os.path.join(win.data, "Korva", "appearance.json"), "w") as f:
        f.write('{"themeMode":"dark"}')
    win.window = None
    refused_before = len(refused_logins(tls=True))
    win.start()
    resize(1400)
    time.sleep(3)
    shot("password_prompt_dark")
    win.type("yanlis")
    win.key("Return")
    time.sleep(3)
    shot("password_wrong_dark")
    if len(refused_logins(tls=True)) <= refused_before:
        failures.append("the wrong password typed into the prompt did not reach the server")
    if secret_count():
        failures.append("a refused password was stored")
    click(847, 109)  # "Eşitle": asks again
    time.sleep(1.2)
    click(807, 559)  # "İptal"
    time.sleep(1.5)
    shot("password_cancelled_dark")
    click(469, 292)
    time.sleep(0.6)
    click(510, 342)  # "Şimdi eşitle"
    time.sleep(1.2)
    win.type(password)
    click(879, 559)  # "Bağlan"
    if not wait_for(lambda: secret_count() == 1, 20):
        failures.append("the password typed into the prompt was not stored")
    time.sleep(2)
    shot("password_right_dark")

    # The compact layout's source picker.
    resize(650)
    click(42, 98)  # "Klasörler"
    time.sleep(1)
    shot("picker_dark")
    click(100, 634)  # "Gönderilmiş"
    time.sleep(2)
    shot("picker_sent_dark")
    click(42, 98)
    time.sleep(1)
    click(100, 873)  # "Başka hesap bağla"
    time.sleep(1.2)
    shot("picker_add_account_dark")
    win.key("Escape")
    time.sleep(0.5)

    # Removing the account: "Vazgeç" keeps it, "Kaldır" takes it, its cache and its password.
    resize(1400)
    click(469, 292)
    time.sleep(0.6)
    click(510, 389)  # "Hesabı kaldır"
    time.sleep(0.8)
    shot("remove_question_dark")
    click(826, 528)  # "Vazgeç"
    time.sleep(1)
    if user not in accounts():
        failures.append("Vazgeç removed the account")
    click(469, 292)
    time.sleep(0.6)
    click(510, 389)
    time.sleep(0.8)
    click(880, 528)  # "Kaldır"
    if not wait_for(lambda: user not in accounts(), 15):
        failures.append("the account was not removed")
    time.sleep(1)
    if glob.glob(os.path.join(post, "cache", "*", "*")):
        failures.append("the removed account's cache stayed: %s" % glob.glob(os.path.join(post, "cache", "*", "*")))
    if secret_count():
        failures.append("the removed account's password stayed")
    shot("removed_dark")
    if win.app.poll() is not None:
        raise RuntimeError("korva ended")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
