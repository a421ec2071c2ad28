#!/usr/bin/python3
"""SMTP submission sink for the tests (aiosmtpd 1.4, Debian python3-aiosmtpd).

Listeners on 127.0.0.1:
  --starttls-port : STARTTLS required before anything else, then AUTH before MAIL.
  --tls-port      : implicit TLS, AUTH before MAIL.
  --plain-port    : no TLS at all (STARTTLS is not offered), no AUTH.
AUTH PLAIN and LOGIN are checked against --user LOGIN:PASSWORD. Every accepted
message is recorded in --dir as NNNNNN.eml plus one JSON line in envelopes.jsonl;
every MAIL FROM a listener receives is one JSON line in mail.jsonl. Recipients whose
local part starts with 'reject' are refused with 550. Prints 'READY' when listening.
"""
import argparse, json, os, signal, ssl, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

LOCK = threading.Lock()
COUNTER = [0]


class SubmissionSMTP(SMTP):
    """aiosmtpd 1.4 answers 555 to 'MAIL FROM:<..> AUTH=<..>' (RFC 4954); accept it."""
    async def smtp_MAIL(self, arg):
        if arg:
            arg = " ".join(p for p in arg.split(" ") if not p.upper().startswith("AUTH="))
        await super().smtp_MAIL(arg)


class SubmissionController(Controller):
    def factory(self):
        return SubmissionSMTP(self.handler, **self.SMTP_kwargs)


def append_line(path, record):
    with LOCK, open(path, "a") as f:
        f.write(json.dumps(record) + "\n")


class Recorder:
    def __init__(self, outdir, listener):
        self.outdir, self.listener = outdir, listener

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        append_line(os.path.join(self.outdir, "mail.jsonl"), {"listener": self.listener, "mail_from": address})
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@", 1)[0].lower().startswith("reject"):
            return "550 5.1.1 <%s>: Recipient address rejected (test)" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with LOCK:
            COUNTER[0] += 1
            n = COUNTER[0]
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        eml = "%06d.eml" % n
        with open(os.path.join(self.outdir, eml), "wb") as f:
            f.write(data)
        append_line(os.path.join(self.outdir, "envelopes.jsonl"), {
            "seq": n, "listener": self.listener, "auth_user": session.auth_data, "helo": session.host_name,
            "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos, "eml": eml})
        return "250 2.0.0 OK queued as %06d" % n


def make_authenticator(users):
    def authenticator(server, session, envelope, mechanism, auth_data):
        if mechanism not in ("PLAIN", "LOGIN") or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        ok = users.get(login) == auth_data.password.decode("utf-8", "replace")
        return AuthResult(success=ok, handled=False, auth_data=login if ok else None)
    return authenticator


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--starttls-port", type=int, required=True)
    ap.add_argument("--tls-port", type=int, required=True)
    ap.add_argument("--plain-port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", action="append", default=[])
    a = ap.parse_args()
    users = dict(u.split(":", 1) for u in a.user)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    common = dict(hostname="127.0.0.1", server_hostname="localhost", authenticator=make_authenticator(users),
                  data_size_limit=50 * 1024 * 1024)
    controllers = [
        SubmissionController(Recorder(a.dir, "starttls"), port=a.starttls_port, tls_context=ctx,
                             require_starttls=True, auth_required=True, auth_require_tls=True, **common),
        # aiosmtpd counts only STARTTLS as TLS for auth_require_tls, so it is off here.
        SubmissionController(Recorder(a.dir, "implicit-tls"), port=a.tls_port, ssl_context=ctx,
                             auth_required=True, auth_require_tls=False, **common),
        SubmissionController(Recorder(a.dir, "plain"), port=a.plain_port, auth_required=False,
                             auth_require_tls=False, **common),
    ]
    for c in controllers:
        c.start()
    print("READY", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    for c in controllers:
        c.stop()


if __name__ == "__main__":
    main()
