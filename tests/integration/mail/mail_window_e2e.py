#!/usr/bin/python3
"""Drives the real korva window on a private Xvfb with real key and mouse input: adds an account
against the fixture's servers, opens a message, replies, and finds the reply in Sent; stars,
deletes, archives and forwards messages, saves an attachment, shows remote images, and opens a
message from the global search, and saves a message as a note page; every effect is checked on
the servers or on disk.

  mail_window_e2e.py KORVA KORVA_CLI SERVERS_JSON SHOTS_DIR
"""
import imaplib
import json
import os
import subprocess
import time

from mail_e2e import arguments, imap_login, sent_with
from korva_window import KorvaWindow, report, wait_for  # on the path mail_e2e sets

korva, cli, servers, shots = arguments()
user = "ali@korva.test"
password = servers["users"][user]
subject = "Pencere sınaması %d" % int(time.time() * 1000)
NOTES_PASSWORD = "posta notu parolası 2024"

imap = imap_login(servers, user)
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
stamp = int(time.time() * 1000)
gone, archived, found = "Silinecek %d" % stamp, "Arsivlenecek %d" % stamp, "Aranacak%d" % stamp


def plain(subject, age, extra_headers="", body="Merhaba.\r\n"):
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(time.time() - age))
    return ("From: Cem <cem@korva.test>\r\nTo: ali@korva.test\r\nSubject: %s\r\nDate: %s\r\n%s\r\n%s"
            % (subject, date, extra_headers, body)).encode("utf-8")


# Rows below the two above, newest first: the attachment, the one to delete, the one to archive,
# and one only the global search finds on screen.
attached = plain("Ekli dosya %d" % stamp, 120,
                 "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n",
                 "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nEk ektedir.\r\n"
                 "--b1\r\nContent-Type: text/plain; name=\"rapor: ocak.txt\"\r\n"
                 "Content-Disposition: attachment; filename=\"rapor: ocak.txt\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\nT2NhayByYXBvcnU=\r\n--b1--\r\n")
for age, message in ((120, attached), (180, plain(gone, 180)), (240, plain(archived, 240)),
                     (300, plain(found, 300))):
    imap.append("INBOX", "", imaplib.Time2Internaldate(time.time() - age), message)
imap.append("INBOX", "", imaplib.Time2Internaldate(time.time()), raw.encode("utf-8"))

win = KorvaWindow(korva, shots, env={"SSL_CERT_FILE": servers["ca"]})
# Where the first attachment chip, the snack bar's action and the remote images' "Göster" sit in
# the three panes at 1400 wide (screen coordinates).
ATTACHMENT_CHIP = (967, 268)
SNACK_ACTION = (921, 869)
SHOW_IMAGES = (1353, 272)
# The remote-images bar across the reader, just under the sender (screen coordinates).
IMAGES_BAR = (910, 255, 470, 36)
failures = []

click, field = win.screen_click, win.fill


def resize(width, height=900):
    win.resize(width, height)


def shot(name):
    win.shot(name[:-4] if name.endswith(".png") else name)


def uids(folder, subject, flag=None):
    imap.select(folder)
    criteria = ["SUBJECT", '"%s"' % subject] + ([flag] if flag else [])
    typ, data = imap.uid("SEARCH", *criteria)
    return data[0].split() if typ == "OK" and data and data[0] else []


def brightness(name, box):
    """Mean brightness (0 to 1) of a region of a screenshot; the window sits at (10, 10)."""
    x, y, w, h = box
    out = subprocess.run(["convert", os.path.join(shots, name + ".png"), "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                          "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"], capture_output=True, text=True)
    return float(out.stdout or 0)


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

    # The reader's toolbar in the three panes: Yanıtla 908, Tümünü yanıtla 950, İlet 992, Arşivle
    # 1052, Sil 1094, the read toggle 1136, the star 1178, Nota kaydet 1238.
    click(645, 219)
    time.sleep(2)
    click(1178, 106)  # "Yıldızla"
    if not wait_for(lambda: uids("INBOX", "Pencere", "FLAGGED"), 20):
        failures.append("the star did not reach the server")
    shot("e2e_starred.png")
    click(645, 402)  # the one to delete
    time.sleep(3)
    click(1094, 106)  # "Sil"
    if not wait_for(lambda: uids("Trash", gone), 20):
        failures.append("the deleted message is not in Trash")
    time.sleep(2)
    click(645, 402)  # the one to archive has moved up into its row
    time.sleep(3)
    shot("e2e_before_archive.png")
    click(1052, 106)  # "Arşivle"
    if not wait_for(lambda: uids("Archive", archived), 20):
        failures.append("the archived message is not in Archive")
    time.sleep(2)
    shot("e2e_after_archive.png")

    click(645, 341)  # the message with an attachment
    time.sleep(4)
    shot("e2e_attachment.png")
    click(ATTACHMENT_CHIP[0], ATTACHMENT_CHIP[1])
    saved = os.path.join(win.data, "Downloads", "rapor_ ocak.txt")
    if not wait_for(lambda: os.path.exists(saved) and open(saved).read() == "Ocak raporu", 20):
        failures.append("the attachment was not saved as %s" % saved)
    time.sleep(1)
    shot("e2e_attachment_saved.png")
    click(SNACK_ACTION[0], SNACK_ACTION[1])  # "Klasörde göster": the folder opens without a file manager
    time.sleep(1)
    if win.app.poll() is not None:
        raise RuntimeError("korva ended after Klasörde göster")

    click(645, 219)
    time.sleep(2)
    click(992, 106)  # "İlet": the editor opens with the cursor in Kime
    time.sleep(2)
    win.xdo("type", "--delay", "15", "deniz@korva.test")
    shot("e2e_forward.png")
    click(1020, 131)  # "Gönder"
    if not wait_for(lambda: sent_with(servers, "deniz@korva.test"), 30):
        failures.append("the forward did not reach the SMTP server")

    click(645, 280)  # the HTML newsletter
    time.sleep(4)
    shot("mail_reader_html_light.png")
    click(SHOW_IMAGES[0], SHOW_IMAGES[1])  # "Göster"
    time.sleep(2)
    shot("e2e_images_shown.png")
    # Its only image is https: once allowed nothing is blocked, and the bar gives way to the body.
    if abs(brightness("mail_reader_html_light", IMAGES_BAR) - brightness("e2e_images_shown", IMAGES_BAR)) < 0.02:
        failures.append("the remote images bar stayed after Göster")

    # The global search from another area opens the message in the mail area. The notebook is
    # created there on the way, so that the reader can save a message into it later.
    click(130, 164)  # the notes area
    time.sleep(2)
    win.type(NOTES_PASSWORD)
    win.key("Tab")
    win.type(NOTES_PASSWORD)
    win.key("Return")
    time.sleep(3)
    shot("e2e_notebook_created.png")
    win.key("ctrl+k")
    time.sleep(1)
    win.type(found)
    time.sleep(2)
    shot("e2e_search.png")
    win.key("Return")
    time.sleep(4)
    shot("e2e_search_opened.png")
    if not wait_for(lambda: uids("INBOX", found, "SEEN"), 20):
        failures.append("the message picked in the global search was not opened")
    click(645, 219)
    time.sleep(1)
    click(645, 219)
    time.sleep(2)
    shot("mail_reader_plain_light.png")
    click(1238, 106)  # "Nota kaydet" on the reply's original
    time.sleep(3)
    shot("e2e_saved_to_note.png")
    for width, label in ((1100, "two_panes"), (650, "compact")):
        resize(width)
        shot("mail_%s_light.png" % label)

    # The same screens in the dark theme, after a restart that reads everything from the files.
    code = win.close()
    if code != 0:
        failures.append(f"korva did not close cleanly ({code})")
    listed = subprocess.run([cli, "--json", "notes", "list", "--password-stdin"], env=win.env,
                            input=NOTES_PASSWORD + "\n", capture_output=True, text=True, timeout=60)
    if listed.returncode != 0:
        failures.append("notes list failed: " + listed.stderr.strip())
    else:
        notes = [(page["title"], page.get("icon")) for page in json.loads(listed.stdout)]
        if (subject, "\u2709\ufe0f") not in notes:
            failures.append(f"no page titled {subject!r} with the envelope icon among {notes}")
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
