"""Real SMTP dialogues through vantelo-relay to an aiosmtpd server: swaks sends a
message with a 5 MiB attachment, which must arrive byte for byte, and a client
sends a whole dialogue at once and ends its sending, which must still get every
reply. The same through smtps:// and starttls:// routes to servers with
certificates from a CA of the test's own, and every way a secure start can
fail. Also the command line's messages.

Usage: /usr/bin/python3 smtp_relay_test.py PATH/TO/vantelo-relay
"""
import base64
import logging
import os
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
from vantelo_testkit.loopback import free_port  # noqa: E402
from vantelo_testkit.smtp_peers import MailLog, ScriptedServer, TestPki, start_tls_smtp  # noqa: E402

RELAY = None
# Handshakes that fail on purpose would fill the output with aiosmtpd's traces.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)


def start_relay(upstream_port, stderr=None):
    return start_relay_to("127.0.0.1", upstream_port, stderr)


def start_relay_to(host, upstream_port, stderr=None, env=None):
    proc = subprocess.Popen([RELAY, "0", host, str(upstream_port)],
                            stdout=subprocess.PIPE, stderr=stderr, text=True, env=env)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening on port "):
        proc.kill()
        raise AssertionError("relay did not start: %r" % line)
    return proc, int(line.rsplit(" ", 1)[1])


def stop_relay(proc):
    """Ends a relay with SIGTERM; its standard error, when piped."""
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=15)
    proc.stdout.close()
    assert proc.returncode == 0, proc.returncode
    return err


def receive_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def make_message(path, attachment):
    body = base64.encodebytes(attachment).decode().replace("\n", "\r\n")
    text = ("From: sender@example.test\r\nTo: rcpt@example.test\r\n"
            "Subject: relay test\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n"
            "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello through the relay.\r\n"
            "--XYZ\r\nContent-Type: application/octet-stream\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + body + "--XYZ--\r\n")
    with open(path, "wb") as f:
        f.write(text.encode())
    return text.encode()


class SmtpThroughRelay(unittest.TestCase):
    def test_message_with_large_attachment_arrives_byte_exact(self):
        collector = MailLog()
        port = free_port()
        controller = Controller(collector, hostname="127.0.0.1", port=port,
                                data_size_limit=64 << 20)
        controller.start()
        relay, relay_port = start_relay(port, stderr=subprocess.PIPE)
        try:
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "message.eml")
                sent = make_message(path, os.urandom(5 << 20))
                result = subprocess.run(
                    ["swaks", "--silent", "2", "--server", "127.0.0.1", "--port",
                     str(relay_port), "--from", "sender@example.test", "--to",
                     "rcpt@example.test", "--data", "@" + path, "--timeout", "60"],
                    capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(collector.messages), 1)
            envelope = collector.messages[0]
            self.assertEqual(envelope.mail_from, "sender@example.test")
            self.assertEqual(envelope.rcpt_tos, ["rcpt@example.test"])
            received = envelope.original_content or envelope.content
            self.assertEqual(received.rstrip(b"\r\n"), sent.rstrip(b"\r\n"))
        finally:
            relay.send_signal(signal.SIGTERM)
            _, err = relay.communicate(timeout=15)
            self.assertEqual(relay.returncode, 0)
            controller.stop()
        # A session that delivered its mail and ended is no failure: only the
        # end is said.
        self.assertEqual(err, "vantelo-relay: ending on SIGTERM\n")


PIPELINED = (b"HELO client.example.test\r\n"
             b"MAIL FROM:<sender@example.test>\r\n"
             b"RCPT TO:<rcpt@example.test>\r\n"
             b"DATA\r\n"
             b"Subject: pipelined\r\n\r\nSent in one go.\r\n.\r\n"
             b"QUIT\r\n")


def pipelined_dialogue(port):
    """Sends the whole dialogue at once, ends the sending (as `socat -t 5`
    does when its input ends) and returns the reply codes until the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(PIPELINED)
        s.shutdown(socket.SHUT_WR)
        replies = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            replies += chunk
    return [line[:3] for line in replies.decode().split("\r\n")
            if line[:3].isdigit() and line[3:4] == " "]


class PipelinedDialogue(unittest.TestCase):
    def test_every_reply_and_the_mail_arrive_after_the_client_ends_sending(self):
        collector = MailLog()
        port = free_port()
        controller = Controller(collector, hostname="127.0.0.1", port=port)
        controller.start()
        relay, relay_port = start_relay(port)
        try:
            expected = ["220", "250", "250", "250", "354", "250", "221"]
            # Straight to the server first: what the relay must not change.
            self.assertEqual(pipelined_dialogue(port), expected)
            self.assertEqual(pipelined_dialogue(relay_port), expected)
            self.assertEqual(len(collector.messages), 2)
            for envelope in collector.messages:
                self.assertEqual(envelope.mail_from, "sender@example.test")
                self.assertEqual(envelope.rcpt_tos, ["rcpt@example.test"])
                self.assertIn(b"Sent in one go.", envelope.original_content or envelope.content)
        finally:
            relay.send_signal(signal.SIGTERM)
            self.assertEqual(relay.wait(timeout=15), 0)
            relay.stdout.close()
            controller.stop()


def send_file(port, path, *extra):
    return subprocess.run(
        ["swaks", "--silent", "2", "--server", "127.0.0.1", "--port", str(port),
         "--from", "sender@example.test", "--to", "rcpt@example.test", "--data", "@" + path,
         "--timeout", "60"] + list(extra),
        capture_output=True, timeout=120)


def refusal(port):
    """The reply a mail program gets on connecting through `port` when no
    session starts: (code, text); and the relay closes after it."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        reply = receive_all(s).decode()
    return reply[:3], reply[4:]


class SecureRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = TestPki(cls.tmp.name)
        cls.env = dict(os.environ, SSL_CERT_FILE=cls.pki.ca)
        cls.env.pop("SSL_CERT_DIR", None)
        cls.good = cls.pki.context("good")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def relay(self, server_text, port, env=None):
        proc, relay_port = start_relay_to(server_text, port, stderr=subprocess.PIPE,
                                          env=env or self.env)
        self.addCleanup(lambda: proc.poll() is None and stop_relay(proc))
        return proc, relay_port

    def server(self, context, implicit, **kwargs):
        controller, log, port = start_tls_smtp(context, implicit, **kwargs)
        self.addCleanup(controller.stop)
        return log, port

    def test_a_large_attachment_arrives_byte_exact_through_each_scheme(self):
        for scheme, implicit in (("smtps://", True), ("STARTTLS://", False)):
            with self.subTest(scheme=scheme):
                log, port = self.server(self.good, implicit)
                _, relay_port = self.relay(scheme + "localhost", port)
                path = os.path.join(self.tmp.name, "message.eml")
                sent = make_message(path, os.urandom(3 << 20))
                result = send_file(relay_port, path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(log.messages), 1)
                received = log.messages[0].original_content or log.messages[0].content
                self.assertEqual(received.rstrip(b"\r\n"), sent.rstrip(b"\r\n"))

    def test_a_login_through_starttls_is_accepted(self):
        logins = []

        def authenticator(server, session, envelope, mechanism, auth_data):
            from aiosmtpd.smtp import AuthResult
            logins.append((mechanism, auth_data.login, auth_data.password))
            return AuthResult(success=auth_data.password == b"secret")

        log, port = self.server(self.good, False, authenticator=authenticator)
        _, relay_port = self.relay("starttls://127.0.0.1", port)
        path = os.path.join(self.tmp.name, "login.eml")
        make_message(path, b"x")
        result = send_file(relay_port, path, "--auth", "PLAIN", "--auth-user", "me",
                           "--auth-password", "secret")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(logins, [("PLAIN", b"me", b"secret")])
        self.assertEqual(len(log.messages), 1)

    def test_pipelined_dialogue_with_half_close_through_smtps(self):
        log, port = self.server(self.good, True)
        _, relay_port = self.relay("smtps://localhost", port)
        expected = ["220", "250", "250", "250", "354", "250", "221"]
        self.assertEqual(pipelined_dialogue(relay_port), expected)
        self.assertEqual(len(log.messages), 1)
        self.assertIn(b"Sent in one go.", log.messages[0].original_content)

    def test_smtps_to_an_ipv6_literal(self):
        try:
            socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        except OSError:
            self.skipTest("no IPv6 loopback (::1) on this machine")
        log, port = self.server(self.good, True, host="::1")
        _, relay_port = self.relay("smtps://[::1]", port)
        self.assertEqual(pipelined_dialogue(relay_port)[-1], "221")
        self.assertEqual(len(log.messages), 1)

    def test_every_failed_start_is_a_421_with_its_reason_and_nothing_sent(self):
        stranger = TestPki(tempfile.mkdtemp(dir=self.tmp.name))
        cases = [
            ("wrong name", "smtps://localhost", self.pki.context("other", names="DNS:other.example"),
             True, "certificate name mismatch"),
            ("untrusted CA", "smtps://localhost", self.pki.context("stranger", signer=stranger),
             True, "certificate not trusted"),
            ("expired", "starttls://localhost", self.pki.context("old", days=-1), False,
             "certificate expired"),
        ]
        for name, text, context, implicit, reason in cases:
            with self.subTest(name):
                log, port = self.server(context, implicit)
                proc, relay_port = self.relay(text, port)
                code, why = refusal(relay_port)
                self.assertEqual(code, "421")
                self.assertTrue(why.startswith("4.7.0 No secure connection to localhost:%d: %s"
                                               % (port, reason)), why)
                # Serving on: the next mail program gets the same answer.
                self.assertEqual(refusal(relay_port)[0], "421")
                self.assertEqual(log.mail_froms, [])
                err = stop_relay(proc)
                lines = [line for line in err.splitlines() if "no secure connection" in line]
                self.assertEqual(len(lines), 2, err)
                self.assertIn(": " + reason, lines[0])

        ehlo = "250-scripted.example\r\n250 8BITMIME\r\n"
        scripted = [
            ("no STARTTLS", "220 scripted.example ESMTP\r\n", {"EHLO": ehlo},
             "the server does not offer STARTTLS"),
            ("STARTTLS refused", "220 scripted.example ESMTP\r\n",
             {"EHLO": "250-scripted.example\r\n250 STARTTLS\r\n",
              "STARTTLS": "454 4.7.0 TLS not available\r\n"},
             "the server refused STARTTLS: 454 4.7.0 TLS not available"),
            ("greeting that refuses on its last line", "220-scripted.example\r\n554 go away\r\n",
             {}, "the server does not take mail now: 554 go away"),
            ("never greets", None, {}, "the server sent no greeting within 1500 ms (a port "
             "that speaks TLS from the first byte, such as 465, needs smtps://)"),
        ]
        for name, greeting, answers, reason in scripted:
            with self.subTest(name):
                server = ScriptedServer(greeting, answers)
                self.addCleanup(server.stop)
                proc, relay_port = self.relay("starttls://127.0.0.1", server.port,
                                              env=dict(self.env, VANTELO_TLS_PRELUDE_MS="1500"))
                # The client speaks first here too: nothing of it may go out.
                with socket.create_connection(("127.0.0.1", relay_port), timeout=20) as s:
                    s.sendall(b"EHLO client.example\r\nMAIL FROM:<a@b.test>\r\n")
                    reply = receive_all(s).decode()
                self.assertEqual(reply, "421 4.7.0 No secure connection to 127.0.0.1:%d: %s\r\n"
                                 % (server.port, reason))
                self.assertEqual(refusal(relay_port)[0], "421")
                self.assertFalse([line for line in server.lines
                                  if not line.startswith(("EHLO ", "STARTTLS"))], server.lines)
                self.assertIn(": " + reason, stop_relay(proc))


PASSWORD = "pw-0f-alice"


class ForgetfulLog(MailLog):
    """Forgets a session's login when a second EHLO comes, as some
    providers' servers do."""

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.vantelo_ehlos = getattr(session, "vantelo_ehlos", 0) + 1
        if session.vantelo_ehlos > 1:
            session.authenticated = False
        session.host_name = hostname
        return responses


class Logins(unittest.TestCase):
    """Routes with a user: the relay logs in inside TLS with the password
    from --password-file, the mail program logs in nowhere."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = TestPki(cls.tmp.name)
        # No keyring here, whatever the machine has.
        cls.env = dict(os.environ, SSL_CERT_FILE=cls.pki.ca,
                       DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
        cls.env.pop("SSL_CERT_DIR", None)
        cls.good = cls.pki.context("good")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def password_file(self, password, mode=0o600):
        path = os.path.join(self.tmp.name, "password-%d" % len(os.listdir(self.tmp.name)))
        with open(path, "w") as f:
            f.write(password + "\n")
        os.chmod(path, mode)
        return path

    def server(self, implicit, handler=None):
        """An aiosmtpd server that requires a login: (MailLog, port, logins)."""
        logins = []

        def authenticator(server, session, envelope, mechanism, auth_data):
            from aiosmtpd.smtp import AuthResult
            logins.append((mechanism, auth_data.login, auth_data.password))
            ok = auth_data.password == PASSWORD.encode()
            # Not handled: aiosmtpd then sends its 535 itself.
            return AuthResult(success=ok, handled=ok)

        log = handler or MailLog()
        port = free_port()
        common = dict(hostname="127.0.0.1", port=port, data_size_limit=64 << 20,
                      authenticator=authenticator, auth_required=True)
        if implicit:
            # aiosmtpd counts only its own STARTTLS as TLS.
            controller = Controller(log, ssl_context=self.good, auth_require_tls=False, **common)
        else:
            controller = Controller(log, tls_context=self.good, require_starttls=True, **common)
        controller.start()
        self.addCleanup(controller.stop)
        return log, port, logins

    def relay(self, text, port, password=PASSWORD):
        args = [RELAY] + (["--password-file", self.password_file(password)] if password else [])
        proc = subprocess.Popen(args + ["0", text, str(port)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env)
        line = proc.stdout.readline().strip()
        self.assertTrue(line.startswith("listening on port "), line)
        self.addCleanup(lambda: proc.poll() is None and stop_relay(proc))
        return proc, int(line.rsplit(" ", 1)[1])

    def stop(self, proc):
        err = stop_relay(proc)
        self.assertNotIn(PASSWORD, err)
        self.assertNotIn(base64.b64encode(PASSWORD.encode()).decode()[:12], err)
        return err

    def test_mail_arrives_byte_exact_logged_in_by_the_relay_through_each_scheme(self):
        for scheme, implicit in (("smtps://", True), ("starttls://", False)):
            with self.subTest(scheme=scheme):
                log, port, logins = self.server(implicit)
                proc, relay_port = self.relay(scheme + "alice%40example.test@localhost", port)
                path = os.path.join(self.tmp.name, "message.eml")
                sent = make_message(path, os.urandom(3 << 20))
                result = send_file(relay_port, path)  # no --auth: swaks sends no AUTH
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(log.messages), 1)
                received = log.messages[0].original_content or log.messages[0].content
                self.assertEqual(received.rstrip(b"\r\n"), sent.rstrip(b"\r\n"))
                self.assertEqual(logins, [("PLAIN", b"alice@example.test", PASSWORD.encode())])
                self.assertIn("sends mail logged in as alice@example.test at localhost",
                              self.stop(proc))

    def test_a_server_that_forgets_the_login_on_a_second_ehlo_still_takes_the_mail(self):
        log, port, logins = self.server(True, handler=ForgetfulLog())
        proc, relay_port = self.relay("smtps://alice@localhost", port)
        path = os.path.join(self.tmp.name, "forgetful.eml")
        make_message(path, b"x")
        result = send_file(relay_port, path)  # swaks starts with EHLO
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(log.messages), 1)
        self.assertEqual(len(logins), 1)
        self.stop(proc)

    def test_the_mail_programs_own_auth_is_answered_by_the_relay_and_goes_nowhere(self):
        log, port, logins = self.server(False)
        proc, relay_port = self.relay("starttls://alice@localhost", port)
        client = smtplib.SMTP("127.0.0.1", relay_port, timeout=20)
        try:
            client.ehlo("client.example")
            self.assertFalse(client.has_extn("auth"))
            self.assertFalse(client.has_extn("starttls"))
            code, text = client.docmd("AUTH", "PLAIN " + base64.b64encode(
                b"\0bob\0bobs-own-password").decode())
            self.assertEqual(code, 503)
            self.assertEqual(text.decode(), "5.5.1 Vantelo logs in to localhost for this route; "
                             "turn off the mail program's login for this server")
            client.sendmail("sender@example.test", ["rcpt@example.test"], b"Subject: own\r\n\r\nx\r\n")
            client.quit()
        finally:
            client.close()
        self.assertEqual(logins, [("PLAIN", b"alice", PASSWORD.encode())])
        self.assertEqual(len(log.messages), 1)
        self.stop(proc)

    def test_a_wrong_password_or_none_is_a_421_and_no_mail_reaches_the_server(self):
        log, port, logins = self.server(True)
        proc, relay_port = self.relay("smtps://alice@localhost", port, password="wrong")
        for _ in range(2):  # and the relay still serves
            code, why = refusal(relay_port)
            self.assertEqual((code, why), ("421", "4.7.0 Login to localhost:%d as alice refused: "
                                           "535 5.7.8 Authentication credentials invalid\r\n"
                                           % port))
        self.assertEqual(log.mail_froms, [])
        err = self.stop(proc)
        self.assertNotIn("wrong", err)
        self.assertIn("as alice refused: 535 5.7.8", err)

        proc, relay_port = self.relay("smtps://alice@localhost", port, password=None)
        code, why = refusal(relay_port)
        self.assertEqual(code, "421")
        self.assertTrue(why.startswith("4.7.0 No password for alice at localhost:%d: " % port),
                        why)
        self.assertEqual(len(logins), 2)  # the two wrong ones only
        self.stop(proc)

    def test_a_password_file_that_others_may_read_is_refused(self):
        path = self.password_file(PASSWORD, mode=0o640)
        result = subprocess.run([RELAY, "--password-file", path, "0", "smtps://alice@localhost",
                                 "465"], capture_output=True, text=True, timeout=10, env=self.env)
        self.assertEqual(result.returncode, 2)
        self.assertIn("may be read or written by others (mode 0640): chmod 600 " + path,
                      result.stderr)


class RelayCommandLine(unittest.TestCase):
    def test_bad_arguments_print_usage_and_exit_2(self):
        for args in ([], ["25"], ["x", "host", "25"], ["25", "host", "70000"]):
            result = subprocess.run([RELAY] + args, capture_output=True, text=True)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn("usage: vantelo-relay", result.stderr)

    def test_a_server_text_that_can_never_work_is_refused_at_start(self):
        for text, reason in (("ftp://x", "unknown scheme ftp://"),
                             ("smtps://", "no server name after smtps://"),
                             ("alice@127.0.0.1", "a user is only ever sent inside TLS"),
                             ("smtps://alice:hunter2@localhost", "the server text holds a "
                              "password: keep it in the keyring")):
            result = subprocess.run([RELAY, "0", text, "25"], capture_output=True, text=True,
                                    timeout=10)
            self.assertEqual(result.returncode, 2, text)
            self.assertEqual(result.stdout, "")
            self.assertIn("vantelo-relay: unusable server text: " + reason, result.stderr)
            self.assertNotIn("hunter2", result.stderr)

    def test_each_stop_signal_ends_it_with_a_line_naming_it(self):
        for sig in (signal.SIGINT, signal.SIGHUP):
            relay, _ = start_relay(free_port(), stderr=subprocess.PIPE)
            relay.send_signal(sig)
            _, err = relay.communicate(timeout=15)
            relay.stdout.close()
            self.assertEqual((relay.returncode, err),
                             (0, "vantelo-relay: ending on %s\n" % sig.name))

    def test_port_in_use_prints_the_relay_message_and_exits_1(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            result = subprocess.run(
                [RELAY, str(taken.getsockname()[1]), "127.0.0.1", "25"],
                capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("Could not bind socket. Address and port are already in use.",
                      result.stderr.splitlines())

    def test_a_failure_inside_the_relay_is_one_line_on_standard_error(self):
        closed = free_port()
        relay, relay_port = start_relay(closed, stderr=subprocess.PIPE)
        try:
            # The mail program is told why, in a reply it shows to its user.
            with self.assertRaises(smtplib.SMTPConnectError) as refused:
                smtplib.SMTP("127.0.0.1", relay_port, timeout=10)
            self.assertEqual(refused.exception.smtp_code, 421)
            self.assertEqual(refused.exception.smtp_error.decode(),
                             "4.4.0 127.0.0.1:%d cannot be reached: connection refused" % closed)
            # An unknown name alike, and the relay goes on serving.
            unknown, unknown_port = start_relay_to("nonexistent.invalid", 25)
            try:
                with socket.create_connection(("127.0.0.1", unknown_port), timeout=10) as s:
                    self.assertEqual(receive_all(s), b"421 4.4.0 nonexistent.invalid:25 cannot be "
                                     b"reached: name or service not known\r\n")
            finally:
                stop_relay(unknown)
            with socket.create_connection(("127.0.0.1", relay_port), timeout=10) as s:
                self.assertTrue(receive_all(s).startswith(b"421 4.4.0 "))
        finally:
            relay.send_signal(signal.SIGTERM)
            _, err = relay.communicate(timeout=15)
            relay.stdout.close()
        # Two alike within a second: the second is summed up, not repeated.
        lines = [line for line in err.splitlines() if "failed" in line]
        self.assertIn(len(lines), (1, 2), err)
        self.assertRegex(lines[0], r"^vantelo-relay: warning: relayed connection from "
                         r"127\.0\.0\.1:\d+: connect to 127\.0\.0\.1:%d failed: "
                         r"connection refused \(ECONNREFUSED\)$" % closed)


if __name__ == "__main__":
    RELAY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
