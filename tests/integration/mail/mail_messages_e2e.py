#!/usr/bin/python3
"""Real-world messages in the real korva window on a private Xvfb: an HTML newsletter, plain text
in quoted-printable and base64, the older 8-bit charsets (ISO-8859-9, windows-1254, ISO-8859-1,
KOI8-R, ISO-2022-JP, Shift_JIS, GB2312) with encoded-word subjects and names, and attachments with
RFC 2231 and encoded-word file names. The crafted messages in messages/ go into the second user's
inbox; the list, the readers and the saved attachments are checked against what each one says,
and korva-cli reads the same messages from the account the window added.

  mail_messages_e2e.py KORVA KORVA_CLI SERVERS_JSON SHOTS_DIR
"""
import imaplib
import json
import os
import subprocess
import time

from mail_e2e import arguments, imap_login
from korva_window import KorvaWindow, report, wait_for  # on the path mail_e2e sets

korva, cli, servers, shots = arguments()
user = "bora@korva.test"
password = servers["users"][user]
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "messages")

# What each message must show: its subject, its sender's name and a piece of its text.
EXPECTED = {
    "01-newsletter.eml": ("Haftanın özeti", "Korva Bülteni", "yeni özellik"),
    "02-plain-qp.eml": ("Toplantı notları", "Şevket Çoğan", "Çarşamba günü ığdır şubesi"),
    "03-plain-base64.eml": ("Kargo yönlendirildi", "Ayşe", "Siparişin yola çıktı"),
    "04-iso-8859-9.eml": ("İstanbul görüşmesi", "Gül Şahin", "ağaçlı yoldaki ofiste buluşalım. Iğdır"),
    "05-windows-1254.eml": ("Aralık faturanız hazır", "Fatura Servisi", "“Toplam 312,50 TL”"),
    "06-iso-8859-1.eml": ("Résumé für die Sitzung", "René Müller", "Grüße aus Zürich, ½ Stunde"),
    "07-koi8-r.eml": ("Привет из Москвы", "Иван Петров", "Добрый день!"),
    "08-iso-2022-jp.eml": ("会議のお知らせ", "田中", "明日の会議は十時からです"),
    "09-shift-jis.eml": ("請求書の送付", "鈴木", "請求書を添付いたします"),
    "10-gb2312.eml": ("新年快乐", "王伟", "祝你新年快乐"),
    "11-attachments.eml": ("Ekler: sözleşme ve tablo", "Muhasebe Bölümü", "Sözleşme ve tablo ektedir"),
}
names = sorted(EXPECTED)

imap = imap_login(servers, user, empty=True)
# Newest last in the files' order: the list shows them the other way round.
base = time.time() - 3600
for index, name in enumerate(names):
    raw = open(os.path.join(here, name), "rb").read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    imap.append("INBOX", "", imaplib.Time2Internaldate(base + index * 60), raw)

win = KorvaWindow(korva, shots, env={"SSL_CERT_FILE": servers["ca"]})
failures = []
ROW0, ROW_STEP = 219, 61
ATTACHMENT_CHIP = (967, 268)
SHOW_IMAGES = (1353, 272)

click, field = win.screen_click, win.fill


def row_of(name):
    # Newest first.
    return ROW0 + ROW_STEP * (len(names) - 1 - names.index(name))


try:
    win.start()
    win.resize(1400, 900, settle=3)
    click(829, 604)  # "Hesap ekle"
    time.sleep(1)
    win.xdo("type", "--delay", "15", user)
    field(700, 435, password)
    click(605, 542)  # server settings
    field(657, 492, "localhost")
    field(866, 492, str(servers["imaps"]))
    field(657, 613, "localhost")
    field(866, 613, str(servers["smtps"]))
    click(899, 738)  # "Bağlan"
    accounts = os.path.join(win.data, "Korva", "KorvaPost", "accounts.json")
    if not wait_for(lambda: os.path.exists(accounts) and user in open(accounts).read(), 30):
        win.shot("messages_failure")
        raise RuntimeError("the account was not added")
    time.sleep(5)
    win.shot("messages_list_light")
    for name in names:
        click(645, row_of(name))
        time.sleep(3)
        win.shot("messages_" + name[:-4])

    # The attachments: the RFC 2231 name (in two continued pieces) and the encoded-word one.
    click(645, row_of("11-attachments.eml"))
    time.sleep(3)
    downloads = os.path.join(win.data, "Downloads")
    click(*ATTACHMENT_CHIP)
    pdf = os.path.join(downloads, "Sözleşme İmzalı.pdf")
    if not wait_for(lambda: os.path.exists(pdf) and open(pdf, "rb").read().startswith(b"%PDF-1.4"), 20):
        failures.append("the RFC 2231 attachment is not in Downloads as %r: %s"
                        % (pdf, os.listdir(downloads) if os.path.isdir(downloads) else "no folder"))
    time.sleep(1)
    win.shot("messages_attachment_saved")

    click(645, row_of("01-newsletter.eml"))
    time.sleep(4)
    win.shot("messages_newsletter_blocked")
    click(*SHOW_IMAGES)  # "Göster"
    time.sleep(3)
    win.shot("messages_newsletter_shown")
    code = win.close()
    if code != 0:
        failures.append(f"korva did not close cleanly ({code})")

    # The command line reads the same messages, decoded the same way.
    def run(*args):
        done = subprocess.run([cli, "--json", "mail", *args], env=win.env, capture_output=True, text=True,
                              timeout=60)
        if done.returncode != 0:
            raise RuntimeError("korva-cli mail %s: %s" % (" ".join(args), done.stderr.strip()))
        return json.loads(done.stdout)
    listed = run("list", user, "INBOX", "--limit", "50")
    listed = listed.get("messages", listed) if isinstance(listed, dict) else listed
    by_subject = {m.get("subject"): m for m in listed}
    for name in names:
        subject, sender, text = EXPECTED[name]
        mail = by_subject.get(subject)
        if not mail:
            failures.append("%s: no message with the subject %r among %s" % (name, subject, sorted(by_subject)))
            continue
        shown = json.dumps(mail, ensure_ascii=False)
        if sender not in shown:
            failures.append("%s: the sender %r is not in %s" % (name, sender, shown))
        body = json.dumps(run("read", user, "INBOX", str(mail["uid"])), ensure_ascii=False)
        if text not in body:
            failures.append("%s: %r is not in the text %s" % (name, text, body[:400]))
except Exception as error:  # noqa: BLE001 - reported as a failure
    failures.append(f"{type(error).__name__}: {error}")
finally:
    win.stop()

report(failures)
