#!/usr/bin/python3
"""Test SMTP server: stores every accepted message as DIR/msg-N.eml (+ msg-N.json envelope).

Run with Debian's /usr/bin/python3 (python3-aiosmtpd).  Prints "READY <port> [<tls_port>]" on
stdout when listening.  Stops on SIGTERM/SIGINT.
"""
import argparse, asyncio, glob, hashlib, hmac, itertools, json, logging, os, signal, ssl, time, warnings

warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
logging.getLogger("mail.log").setLevel(logging.ERROR)  # aiosmtpd chatter (login_data deprecation)

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, auth_mechanism

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--tls-port", type=int, default=0, help="implicit TLS (SMTPS) port")
ap.add_argument("--cert"); ap.add_argument("--key")
ap.add_argument("--user", action="append", default=[], help="USER:PASS (enables AUTH)")
ap.add_argument("--auth-required", action="store_true")
ap.add_argument("--auth-require-tls", action="store_true", help="AUTH only after STARTTLS")
ap.add_argument("--require-starttls", action="store_true")
ap.add_argument("--size-limit", type=int, default=33554432)
ap.add_argument("--smtputf8", action="store_true")
args = ap.parse_args()
USERS = dict(u.split(":", 1) for u in args.user)
counter = itertools.count(1 + max([int(p.rsplit("-", 1)[1][:-4]) for p in glob.glob(os.path.join(args.dir, "msg-*.eml"))], default=0))


class VornSMTP(SMTP):
    async def push(self, status):
        if status == "250-AUTH ":  # no users configured: do not advertise an empty AUTH
            return
        await super().push(status)

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM__MD5(self, server, cmd_args):
        challenge = ("<%d.%d@vorn-test>" % (os.getpid(), time.time_ns())).encode()
        resp = await self.challenge_auth(challenge)
        if not isinstance(resp, bytes) or b" " not in resp:
            return AuthResult(success=False, handled=False)
        user, digest = resp.decode().rsplit(" ", 1)
        pw = USERS.get(user)
        ok = pw is not None and hmac.compare_digest(
            hmac.new(pw.encode(), challenge, hashlib.md5).hexdigest(), digest)
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        user = auth_data.login.decode()
        ok = user in USERS and USERS[user] == auth_data.password.decode()
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)
    return AuthResult(success=False, handled=False)


class Store:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        base = os.path.join(args.dir, "msg-%d" % n)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        meta = {
            "mail_from": envelope.mail_from, "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos, "rcpt_options": envelope.rcpt_options,
            "helo": session.host_name, "peer": list(session.peer),
            "tls": session.ssl is not None or server.transport.get_extra_info("sslcontext") is not None,
            "auth": session.auth_data if session.authenticated else None,
        }
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".eml.tmp", base + ".eml")  # .eml appears last: poll for it
        return "250 OK queued as %d" % n


def main():
    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    handler = Store()
    common = dict(hostname="vorn-test", data_size_limit=args.size_limit,
                  enable_SMTPUTF8=args.smtputf8, auth_required=args.auth_required,
                  authenticator=authenticator if USERS else None,
                  auth_exclude_mechanism=[] if USERS else ["PLAIN", "LOGIN", "CRAM-MD5"])
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    plain = lambda: VornSMTP(handler, tls_context=ctx, require_starttls=args.require_starttls,
                             auth_require_tls=args.auth_require_tls, loop=loop, **common)
    servers = [loop.run_until_complete(loop.create_server(plain, "127.0.0.1", args.port))]
    if args.tls_port:
        # Implicit TLS: aiosmtpd only counts STARTTLS as "TLS" for auth_require_tls, so it must be
        # False here (the whole connection is TLS anyway).
        implicit = lambda: VornSMTP(handler, auth_require_tls=False, loop=loop, **common)
        servers.append(loop.run_until_complete(
            loop.create_server(implicit, "127.0.0.1", args.tls_port, ssl=ctx)))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    print("READY", args.port, args.tls_port or "", flush=True)
    loop.run_forever()
    for s in servers:
        s.close()
        loop.run_until_complete(s.wait_closed())
    loop.close()


if __name__ == "__main__":
    main()
