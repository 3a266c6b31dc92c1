#!/usr/bin/env python3
"""A recording SMTP sink on aiosmtpd for tests.

Writes one line per event to LOG: "helo\tNAME", "message\tFROM\tRCPT,RCPT\tBASE64",
"rset", "quit". Refuses RCPT of addresses starting "nouser" (550), MAIL from
addresses starting "later" (451), and DATA holding "X-Reject: yes" (554).
With --auth-only every MAIL needs AUTH first (530), which clients without
AUTH never give.
"""
import argparse
import base64
import signal
import threading

from aiosmtpd.controller import Controller


class Recorder:
    def __init__(self, log):
        self.log = log
        self.lock = threading.Lock()

    def write(self, line):
        with self.lock, open(self.log, "a") as f:
            f.write(line + "\n")

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        self.write("helo\t" + hostname)
        return "250 sink"

    async def handle_MAIL(self, server, session, envelope, address, options):
        if address.startswith("later"):
            return "451 4.3.0 Try later"
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("nouser"):
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        if b"X-Reject: yes" in data:
            return "554 5.6.0 Rejected"
        self.write("message\t%s\t%s\t%s" % (envelope.mail_from, ",".join(envelope.rcpt_tos),
                                            base64.b64encode(data).decode()))
        return "250 OK queued"

    async def handle_RSET(self, server, session, envelope):
        self.write("rset")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        self.write("quit")
        return "221 Bye"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--auth-only", action="store_true")
    a = p.parse_args()
    kw = {}
    if a.auth_only:
        kw = dict(auth_required=True, auth_require_tls=False)
    c = Controller(Recorder(a.log), hostname="127.0.0.1", port=a.port,
                   data_size_limit=64 << 20, **kw)
    c.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    c.stop()


if __name__ == "__main__":
    main()
