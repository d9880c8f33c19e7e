#!/usr/bin/python3
"""Drives the real korva window on a private Xvfb with real key and mouse input: adds an account
against the fixture's servers, opens a message, replies, and finds the reply in Sent.

  mail_window_e2e.py KORVA SERVERS_JSON SHOTS_DIR
"""
import imaplib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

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
name = ":" + num.decode().strip()
env = dict(os.environ, DISPLAY=name, LOCALAPPDATA=tmp, QT_QPA_PLATFORM="xcb", KORVA_SECRET_BACKEND="file",
           SSL_CERT_FILE=servers["ca"], HOME=tmp)
env.pop("WAYLAND_DISPLAY", None)
env.pop("DBUS_SESSION_BUS_ADDRESS", None)
app = subprocess.Popen([korva], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
failures = []


def xdo(*args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout.strip()


def click(x, y):
    xdo("mousemove", str(x), str(y))
    time.sleep(0.15)
    xdo("click", "1")
    time.sleep(0.4)


def field(x, y, text):
    click(x, y)
    xdo("key", "ctrl+a")
    xdo("type", "--delay", "15", text)


def shot(name):
    subprocess.run(["import", "-window", "root", os.path.join(shots, name)], env=env)


def wait_for(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.5)
    return False


try:
    window = None
    if wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Korva$"), 60):
        window = xdo("search", "--onlyvisible", "--name", "^Korva$").split()[0]
    if not window:
        raise RuntimeError("no Korva window")
    xdo("windowmove", window, "10", "10")
    xdo("windowsize", window, "1400", "900")
    time.sleep(3)
    click(829, 604)  # "Hesap ekle"
    time.sleep(1)
    xdo("type", "--delay", "15", user)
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
    accounts = os.path.join(tmp, "Korva", "KorvaPost", "accounts.json")
    if not wait_for(lambda: os.path.exists(accounts) and user in open(accounts).read(), 30):
        shot("e2e_failure.png")
        raise RuntimeError("the account was not added")
    time.sleep(4)
    click(645, 219)  # the newest message
    time.sleep(3)
    shot("e2e_reader.png")
    click(908, 106)  # "Yanıtla"
    time.sleep(2)
    xdo("type", "--delay", "15", "Olur, yarın.")
    shot("mail_compose_light.png")
    click(1020, 131)  # "Gönder"

    def in_sent():
        imap.select("Sent")
        typ, data = imap.uid("SEARCH", "CHARSET", "UTF-8", "SUBJECT", ("Re: " + subject).encode("utf-8"))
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
        xdo("windowsize", window, str(width), "900")
        time.sleep(2)
        shot("mail_%s_light.png" % label)

    # The same screens in the dark theme, after a restart that reads everything from the files.
    app.terminate()
    app.wait(timeout=20)
    with open(os.path.join(tmp, "Korva", "appearance.json"), "w") as f:
        f.write('{"themeMode":"dark"}')
    app = subprocess.Popen([korva], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Korva$"), 60):
        raise RuntimeError("no Korva window after the restart")
    window = xdo("search", "--onlyvisible", "--name", "^Korva$").split()[0]
    xdo("windowmove", window, "10", "10")
    xdo("windowsize", window, "1400", "900")
    time.sleep(5)
    click(645, 280)
    time.sleep(4)
    shot("mail_reader_html_dark.png")
    click(645, 219)
    time.sleep(2)
    shot("mail_reader_plain_dark.png")
    click(465, 248)  # "+" beside HESAPLAR
    time.sleep(1)
    shot("mail_add_account_dark.png")
    xdo("key", "Escape")
    time.sleep(1)
    shot("mail_three_panes_dark.png")
    for width, label in ((1100, "two_panes"), (650, "compact")):
        xdo("windowsize", window, str(width), "900")
        time.sleep(2)
        shot("mail_%s_dark.png" % label)
    xdo("windowsize", window, "1400", "900")
    time.sleep(2)
    click(908, 106)  # "Yanıtla" on the message still selected
    time.sleep(2)
    shot("mail_compose_dark.png")
finally:
    if app.poll() is None:
        app.terminate()
        try:
            app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            app.kill()
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
