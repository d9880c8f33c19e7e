"""What the mail window tests share: their arguments, the fixture's servers, and reading back what
the servers received."""
import imaplib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))


def arguments():
    """KORVA KORVA_CLI SERVERS_JSON SHOTS_DIR from the command line: (korva, cli, servers, shots)."""
    korva, cli, servers_file, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    servers = json.load(open(servers_file))
    servers["dir"] = os.path.dirname(os.path.abspath(servers_file))
    return korva, cli, servers, shots


def imap_login(servers, user, empty=False):
    """An IMAP session of the fixture's user; `empty` first removes whatever their inbox holds."""
    imap = imaplib.IMAP4("127.0.0.1", servers["imap"])
    imap.login(user, servers["users"][user])
    if empty:
        typ, data = imap.select("INBOX")
        if int(data[0]):
            imap.store("1:*", "+FLAGS", "\\Deleted")
            imap.expunge()
    return imap


def sent_with(servers, text):
    """Whether a message the fixture's SMTP server received holds `text`."""
    folder = servers["smtpDir"]
    return any(text in json.load(open(os.path.join(folder, name))).get("data", "")
               for name in sorted(os.listdir(folder)) if name.endswith(".json"))
