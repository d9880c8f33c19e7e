#!/usr/bin/python3
"""Starts and stops the loopback mail servers of the mail session tests.

  mail_servers.py start STATE   Dovecot (plain+STARTTLS and implicit TLS IMAP), GNU Mailutils imap4d
                                (plain IMAP without special-use, MOVE or UIDPLUS) and an SMTP server
                                (STARTTLS with AUTH, and implicit TLS) on free loopback ports, with a
                                certificate made here; writes STATE/servers.json.
  mail_servers.py stop STATE    Ends exactly the processes that start began (by their PIDs).
  mail_servers.py smtp STATE    (internal) the SMTP server process.

Received messages land in STATE/smtp/NNNN.json as {"from", "to", "data"}.
"""
import json
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

USERS = {"ali@korva.test": "gizli-parola", "bora@korva.test": "ikinci-parola", "cem@korva.test": "ucuncu-parola"}


# Below the kernel's ephemeral range: a port picked there can be taken, before the server binds it,
# as the local end of any connection another test in the suite opens meanwhile.
def ephemeral_floor():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(taken):
    top = min(ephemeral_floor(), 65536) - 1
    while True:
        port = random.randint(20000 if top > 21000 else 1025, top)
        if port in taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        taken.add(port)
        return port


def make_certificate(state):
    key, crt = os.path.join(state, "server.key"), os.path.join(state, "server.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, crt


def dovecot_config(state, key, crt, imap_port, imaps_port):
    run_as = pwd.getpwnam("dovecot") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    mail = os.path.join(state, "mail")
    os.makedirs(mail, exist_ok=True)
    if os.geteuid() == 0:
        for path in (state, mail):
            os.chown(path, run_as.pw_uid, run_as.pw_gid)
        os.chmod(state, 0o755)
    with open(os.path.join(state, "passwd"), "w") as f:
        for user, password in USERS.items():
            f.write(f"{user}:{{PLAIN}}{password}::::::\n")
    mailboxes = "".join(
        f"  mailbox {name} {{\n    special_use = \\{use}\n    auto = subscribe\n  }}\n"
        for name, use in (("Sent", "Sent"), ("Archive", "Archive"), ("Trash", "Trash"), ("Junk", "Junk"),
                          ("Drafts", "Drafts")))
    login_user = "dovenull" if os.geteuid() == 0 else run_as.pw_name
    config = f"""
base_dir = {state}/run
state_dir = {state}/state
instance_name = korva-test-{imap_port}
log_path = {state}/dovecot.log
info_log_path = {state}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <{crt}
ssl_key = <{key}
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = {login_user}
default_internal_user = {run_as.pw_name}
default_internal_group = {pwd.getpwnam(run_as.pw_name).pw_name if False else ''}
first_valid_uid = {run_as.pw_uid}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {state}/passwd
}}
userdb {{
  driver = static
  args = uid={run_as.pw_uid} gid={run_as.pw_gid} home={mail}/%u
}}
mail_location = maildir:~/Maildir
mail_fsync = never
namespace inbox {{
  inbox = yes
  separator = /
{mailboxes}}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps_port}
    ssl = yes
  }}
}}
service stats {{
  unix_listener stats-reader {{
    mode = 0666
  }}
  unix_listener stats-writer {{
    mode = 0666
  }}
}}
"""
    config = "\n".join(line for line in config.splitlines() if not line.startswith("default_internal_group"))
    path = os.path.join(state, "dovecot.conf")
    with open(path, "w") as f:
        f.write(config)
    return path


def imap4d_config(state, port):
    """A second IMAP server of another kind: no special-use attributes, no MOVE, no UIDPLUS."""
    root = os.path.join(state, "imap4d")
    passwd, homes = os.path.join(root, "pw"), os.path.join(root, "home")
    os.makedirs(passwd)
    mail = pwd.getpwnam("mail") if os.geteuid() == 0 else pwd.getpwuid(os.geteuid())
    lines = []
    for user, password in USERS.items():
        local, domain = user.split("@")
        home = os.path.join(homes, local)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(home, sub))
        digest = subprocess.run(["openssl", "passwd", "-6", password], check=True, capture_output=True,
                                text=True).stdout.strip()
        lines.append(f"{local}:{digest}:{mail.pw_uid}:{mail.pw_gid}:{local}:{home}:/bin/false\n")
    with open(os.path.join(passwd, domain), "w") as f:
        f.writelines(lines)
    for folder, _, names in os.walk(homes):
        os.chown(folder, mail.pw_uid, mail.pw_gid)
    os.chmod(root, 0o755)
    config = f"""foreground true;
mode daemon;
pidfile {root}/imap4d.pid;
logging {{ syslog false; }};
server 127.0.0.1:{port} {{
  tls-mode false;
}};
auth {{
  authentication generic;
  authorization virtdomain;
}};
virtdomain {{ passwd-dir {passwd}; }};
mailbox {{ mailbox-type maildir; mail-spool "maildir://{homes}/${{user}}"; }};
namespace personal {{ prefix "" {{ directory "$home"; delimiter "/"; mailbox-type maildir; }}; }};
"""
    path = os.path.join(root, "imap4d.conf")
    with open(path, "w") as f:
        f.write(config)
    return path


def wait_for_port(port, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def log_tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def start(state, attempts=3):
    for attempt in range(1, attempts + 1):
        if start_once(state):
            return 0
        sys.stderr.write(f"attempt {attempt} of {attempts} failed\n")
    return 1


def start_once(state):
    if os.path.exists(state):
        stop(state)
        shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    os.makedirs(os.path.join(state, "smtp"))
    key, crt = make_certificate(state)
    taken = set()
    imap_port, imaps_port, smtp_port, smtps_port, imap4d_port = (free_port(taken) for _ in range(5))
    config = dovecot_config(state, key, crt, imap_port, imaps_port)
    # Own output files: the daemon must not hold the caller's pipes open (CTest waits for them).
    with open(os.path.join(state, "dovecot.out"), "w") as out:
        if subprocess.run(["/usr/sbin/dovecot", "-c", config], stdin=subprocess.DEVNULL, stdout=out,
                          stderr=subprocess.STDOUT).returncode != 0:
            sys.stderr.write("dovecot did not start:\n" + log_tail(os.path.join(state, "dovecot.out")))
            stop(state)
            return False
    imap4d = subprocess.Popen(["/usr/sbin/imap4d", "--config-file", imap4d_config(state, imap4d_port),
                               "--no-site-config"], stdin=subprocess.DEVNULL,
                              stdout=open(os.path.join(state, "imap4d.log"), "w"), stderr=subprocess.STDOUT,
                              start_new_session=True)
    with open(os.path.join(state, "imap4d.pid"), "w") as f:
        f.write(str(imap4d.pid))
    smtp = subprocess.Popen([sys.executable, os.path.abspath(__file__), "smtp", state, str(smtp_port), str(smtps_port)],
                            stdin=subprocess.DEVNULL, stdout=open(os.path.join(state, "smtp.log"), "w"),
                            stderr=subprocess.STDOUT, start_new_session=True)
    with open(os.path.join(state, "smtp.pid"), "w") as f:
        f.write(str(smtp.pid))
    logs = {imap_port: "dovecot.log", imaps_port: "dovecot.log", smtp_port: "smtp.log", smtps_port: "smtp.log",
            imap4d_port: "imap4d.log"}
    for port, log in logs.items():
        if not wait_for_port(port):
            sys.stderr.write(f"port {port} did not open; {log}:\n" + log_tail(os.path.join(state, log)))
            stop(state)
            return False
    with open(os.path.join(state, "servers.json"), "w") as f:
        json.dump({"host": "127.0.0.1", "imap": imap_port, "imaps": imaps_port, "smtp": smtp_port,
                   "smtps": smtps_port, "imap4d": imap4d_port, "ca": crt, "users": USERS, "mail": os.path.join(state, "mail"),
                   "smtpDir": os.path.join(state, "smtp"), "uid": os.stat(os.path.join(state, "mail")).st_uid},
                  f)
    return True


def kill_pid_file(path):
    try:
        with open(path) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def stop(state):
    kill_pid_file(os.path.join(state, "run", "master.pid"))
    kill_pid_file(os.path.join(state, "smtp.pid"))
    kill_pid_file(os.path.join(state, "imap4d.pid"))
    return 0


def smtp(state, port, tls_port):
    import asyncio
    import ssl
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    counter = [0]

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.startswith("yok@"):
                return "550 No such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            counter[0] += 1
            path = os.path.join(state, "smtp", f"{counter[0]:04d}.json")
            with open(path + ".tmp", "w") as f:
                json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                           "data": envelope.original_content.decode("utf-8", "replace"),
                           "user": getattr(session, "auth_data", None) and session.auth_data.login.decode()}, f)
            os.rename(path + ".tmp", path)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            user, password = auth_data.login.decode(), auth_data.password.decode()
            if USERS.get(user) == password:
                return AuthResult(success=True)
        return AuthResult(success=False, handled=False)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(state, "server.crt"), os.path.join(state, "server.key"))
    starttls = Controller(Handler(), hostname="127.0.0.1", port=int(port), tls_context=context,
                          require_starttls=True, authenticator=authenticator, auth_required=True,
                          auth_require_tls=True)
    implicit = Controller(Handler(), hostname="127.0.0.1", port=int(tls_port), ssl_context=context,
                          authenticator=authenticator, auth_required=True, auth_require_tls=False)
    starttls.start()
    implicit.start()
    stop_event = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop_event.__setitem__(0, True))
    while not stop_event[0]:
        time.sleep(0.1)
    starttls.stop()
    implicit.stop()
    return 0


if __name__ == "__main__":
    command, state = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "start":
        sys.exit(start(state))
    if command == "stop":
        sys.exit(stop(state))
    if command == "smtp":
        sys.exit(smtp(state, sys.argv[3], sys.argv[4]))
    sys.exit(2)
