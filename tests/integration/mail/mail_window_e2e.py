#!/usr/bin/python3
"""Drives the real korva window on a private Xvfb with real key and mouse input: adds an account
against the fixture's servers, opens a message, replies, and finds the reply in Sent.

  mail_window_e2e.py KORVA SERVERS_JSON SHOTS_DIR
"""
import imaplib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from korva_window import KorvaWindow, report  # noqa: E402

korva, servers_file, shots = sys.argv[1], sys.argv[2], sys.argv[3]
servers = json.load(open(servers_file))
os.makedirs(shots, exist_ok=True)
user, password = "ali@korva.test", servers["users"]["ali@korva.test"]
subject = "Pencere sınaması %d" % int(time.time() * 1000)

imap = imaplib.IMAP4("127.0.0.1", servers["imap"])
imap.login(user, password)
raw = ("From: Zeynep <zeynep@korva.test>\r\nTo: ali@korva.test\r\nSubject: %s\r\nDate: %s\r\n"
       "Message-ID: <e2e-%d@korva.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYarın görüşelim mi?\r\n"
       % (subject, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()), int(time.time())))
older = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(time.time() - 60))
html = ("From: =?utf-8?q?B=C3=BClten?= <bulten@korva.test>\r\nTo: ali@korva.test\r\nSubject: Haftalik bulten\r\n"
        "Date: %s\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<h1 style='color:#1267B1'>Merhaba Ali</h1><p>Bu hafta <b>üç yeni</b> özellik var.</p>"
        "<p><img src='https://127.0.0.1:9/logo.png' alt='logo' width='120' height='40'></p>"
        "<p><a href='https://127.0.0.1:9/oku'>Devamını oku</a></p>" % older)
imap.append("INBOX", "", imaplib.Time2Internaldate(time.time() - 60), html.encode("utf-8"))
imap.append("INBOX", "", imaplib.Time2Internaldate(time.time()), raw.encode("utf-8"))

win = KorvaWindow(korva, shots, env={"SSL_CERT_FILE": servers["ca"]})
failures = []


def click(x, y):
    # Screen coordinates: the window sits at (10, 10).
    win.click(x - 10, y - 10)


def field(x, y, text):
    click(x, y)
    win.xdo("key", "ctrl+a")
    win.xdo("type", "--delay", "15", text)


def shot(name):
    win.shot(name[:-4] if name.endswith(".png") else name)


def resize(width, height=900):
    win.xdo("windowsize", win.window, str(width), str(height))
    time.sleep(2)


def wait_for(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.5)
    return False


try:
    win.start()
    resize(1400)
    time.sleep(1)
    click(829, 604)  # "Hesap ekle"
    time.sleep(1)
    win.xdo("type", "--delay", "15", user)
    field(700, 435, password)
    click(605, 542)  # server settings
    field(657, 492, "localhost")
    field(866, 492, str(servers["imaps"]))
    field(657, 613, "localhost")
    field(866, 613, str(servers["smtps"]))
    shot("mail_add_account_light.png")
    time.sleep(1)
    click(899, 738)  # "Bağlan"
    time.sleep(2)
    shot("e2e_connecting.png")
    accounts = os.path.join(win.data, "Korva", "KorvaPost", "accounts.json")
    if not wait_for(lambda: os.path.exists(accounts) and user in open(accounts).read(), 30):
        shot("e2e_failure.png")
        raise RuntimeError("the account was not added")
    time.sleep(4)
    click(645, 219)  # the newest message
    time.sleep(3)
    shot("e2e_reader.png")
    click(908, 106)  # "Yanıtla"
    time.sleep(2)
    win.xdo("type", "--delay", "15", "Olur, yarın.")
    shot("mail_compose_light.png")
    click(1020, 131)  # "Gönder"

    def in_sent():
        imap.select("Sent")
        # A literal: the subject holds letters outside ASCII.
        imap.literal = ("Re: " + subject).encode("utf-8")
        typ, data = imap.uid("SEARCH", "CHARSET", "UTF-8", "SUBJECT")
        return typ == "OK" and data and data[0].split()
    if not wait_for(in_sent, 40):
        failures.append("the reply is not in Sent")
    shot("mail_three_panes_light.png")
    click(645, 280)  # the HTML newsletter
    time.sleep(4)
    shot("mail_reader_html_light.png")
    click(645, 219)
    time.sleep(2)
    shot("mail_reader_plain_light.png")
    for width, label in ((1100, "two_panes"), (650, "compact")):
        resize(width)
        shot("mail_%s_light.png" % label)

    # The same screens in the dark theme, after a restart that reads everything from the files.
    code = win.close()
    if code != 0:
        failures.append(f"korva did not close cleanly ({code})")
    with open(os.path.join(win.data, "Korva", "appearance.json"), "w") as f:
        f.write('{"themeMode":"dark"}')
    win.window = None
    win.start()
    resize(1400)
    time.sleep(3)
    click(645, 280)
    time.sleep(4)
    shot("mail_reader_html_dark.png")
    click(645, 219)
    time.sleep(2)
    shot("mail_reader_plain_dark.png")
    click(465, 248)  # "+" beside HESAPLAR
    time.sleep(1)
    shot("mail_add_account_dark.png")
    win.key("Escape")
    time.sleep(1)
    shot("mail_three_panes_dark.png")
    for width, label in ((1100, "two_panes"), (650, "compact")):
        resize(width)
        shot("mail_%s_dark.png" % label)
    resize(1400)
    click(908, 106)  # "Yanıtla" on the message still selected
    time.sleep(2)
    shot("mail_compose_dark.png")
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
