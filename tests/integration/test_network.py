"""vardenctl's network failures as a help desk meets them: every command that
talks to a server names the URL (host and port) and the reason in words; a
redirect is refused and writes nothing; a plain-http server, given by option or
by environment, never receives a request; a server that stalls ends in a
time-out."""

import os
import socket
import threading
import time
import unittest
import urllib.request

from varden_harness import TempDirTest, vardenctl

DEMO_TREE = os.environ.get("VARDEN_DEMO_TREE", "")
SERVER = "https://ebank.varden.test:9444/perdemo/qmtx"
FILES = SERVER + "/test-files"
SERVICE = "https://ebank.varden.test:9444/per/cfcacomm.do"
CONTROL = "http://localhost/__control/faults"
TIME_REQUEST = '<?xml version="1.0" encoding="UTF-8"?><request><type>1001</type></request>'


def set_faults(text):
    request = urllib.request.Request(CONTROL, data=text.encode("utf-8"), method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 200


def clear_faults():
    request = urllib.request.Request(CONTROL, method="DELETE")
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 200


class PlainServer:
    """A plain TCP listener on 127.0.0.1 that counts its connections and
    answers each with a fixed HTTP response, or holds it without a byte."""

    def __init__(self, body=None):
        self.body = body
        self.connections = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    def url(self, scheme, path):
        return "%s://localhost:%d%s" % (scheme, self.port, path)

    def accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            conn.settimeout(0.2)
            data = b""
            while not self.stopping:
                try:
                    chunk = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                data += chunk
                if self.body is not None and b"\r\n\r\n" in data:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" %
                                 (len(self.body), self.body))
                    return

    def close(self):
        self.stopping = True
        self.sock.close()


def closed_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class NetworkTest(TempDirTest):

    def setUp(self):
        super().setUp()
        clear_faults()
        self.plain = PlainServer(body=b"PLAINTEXT FROM A PLAIN HTTP SERVER")
        self.message = self.write("time.xml", TIME_REQUEST)

    def tearDown(self):
        self.plain.close()
        clear_faults()
        super().tearDown()

    # Each command, run against a server URL; it returns the result.
    def commands(self):
        target = self.path("out.bin")
        return {
            "download": lambda base, *o: vardenctl(*o, "download", base + "/test-files/abc.txt", target,
                                                   program_dir=self.dir),
            "template fetch": lambda base, *o: vardenctl(*o, "--server", base, "template", "fetch",
                                                         program_dir=self.dir),
            "update check": lambda base, *o: vardenctl(*o, "--server", base, "update", "check", program_dir=self.dir),
            "news": lambda base, *o: vardenctl(*o, "--server", base, "news", program_dir=self.dir),
            "post": lambda base, *o: vardenctl(*o, "post", base.replace("/perdemo/qmtx", "/per/cfcacomm.do"),
                                               self.message, program_dir=self.dir),
        }

    def assertFailsNaming(self, r, host_port, reason):
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn(host_port, r.err)
        self.assertIn(reason, r.err)

    def test_each_failure_class_names_the_url_and_the_reason_for_every_command(self):
        closed = closed_port()
        cases = [
            # (name, faults, server base, host:port in the text, reason, extra options)
            ("connection refused", "", "https://localhost:%d/perdemo/qmtx" % closed, "localhost:%d" % closed,
             "connection refused", ()),
            ("cannot resolve", "", "https://nowhere.invalid:9444/perdemo/qmtx", "nowhere.invalid:9444",
             "cannot resolve the server's name", ()),
            ("untrusted certificate", "tls=untrusted", SERVER, "ebank.varden.test:9444",
             "the server's certificate is not trusted", ()),
            ("certificate for another name", "tls=wrong-name", SERVER, "ebank.varden.test:9444",
             "the server's certificate is for another name", ()),
            ("expired certificate", "tls=expired", SERVER, "ebank.varden.test:9444",
             "the server's certificate has expired", ()),
            ("HTTP status", "* status=404", SERVER, "ebank.varden.test:9444", "HTTP status 404", ()),
            ("redirect", "* redirect=%s" % self.plain.url("http", "/x"), SERVER, "ebank.varden.test:9444",
             "HTTP status 302: redirect refused (to %s)" % self.plain.url("http", "/x"), ()),
            ("stall", "* stall", SERVER, "ebank.varden.test:9444", "timed out", ("--timeout", "2000")),
        ]
        for name, faults, base, host_port, reason, options in cases:
            set_faults(faults)
            for command, run in self.commands().items():
                with self.subTest(case=name, command=command):
                    started = time.time()
                    r = run(base, *options)
                    self.assertFailsNaming(r, host_port, reason)
                    if name == "stall":
                        self.assertLess(time.time() - started, 60, "the time-out ended the wait")
                    self.assertFalse(os.path.exists(self.path("out.bin")), "nothing was written")
            clear_faults()
        self.assertEqual(0, self.plain.connections, "no redirect was followed")

    def test_a_redirect_to_plain_http_or_another_host_writes_nothing(self):
        for target in (self.plain.url("http", "/abc.txt"), "https://localhost:9444/perdemo/qmtx/test-files/abc.txt"):
            with self.subTest(target=target):
                self.write("abc.txt", "the copy we have")
                set_faults("/perdemo/qmtx/test-files/abc.txt redirect=%s" % target)
                r = vardenctl("download", FILES + "/abc.txt", self.path("abc.txt"), program_dir=self.dir)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn("redirect refused (to %s)" % target, r.err)
                # Nothing of the other server reached the disk.
                self.assertNotEqual(b"abc", self.read("abc.txt"))
                self.assertNotIn(b"PLAINTEXT", self.read("abc.txt"))
        self.assertEqual(0, self.plain.connections)

    def test_a_plain_http_server_gets_no_request_by_option_or_by_environment(self):
        base = self.plain.url("http", "/perdemo/qmtx")
        for command in ("template fetch", "update check", "news"):
            with self.subTest(command=command, given="option"):
                r = vardenctl("--server", base, *command.split(), program_dir=self.dir)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn("error 0x80072EE6", r.err)
                self.assertIn(base, r.err)
            with self.subTest(command=command, given="environment"):
                env = dict(os.environ, VARDENCTL_SERVER=base)
                r = vardenctl(*command.split(), program_dir=self.dir, env=env)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn("error 0x80072EE6", r.err)
                self.assertIn("VARDENCTL_SERVER=" + base, r.err)
        self.assertEqual(0, self.plain.connections, "no request reached the plain server")
        self.assertEqual([], [n for n in os.listdir(self.dir) if n != "time.xml"], "nothing was written")

    def test_an_invalid_server_variable_is_an_error(self):
        for value in ("ebank.varden.test", "ftp://ebank.varden.test/x", "https://", "https://host:99999/x",
                      "https://user@host/x"):
            with self.subTest(value=value):
                env = dict(os.environ, VARDENCTL_SERVER=value)
                r = vardenctl("news", program_dir=self.dir, env=env)
                self.assertEqual(1, r.code, r.out + r.err)
                self.assertIn("VARDENCTL_SERVER=%s is not an https URL" % value, r.err)

    def test_a_server_that_never_answers_times_out(self):
        # A listener that accepts and never says a word: not even the TLS
        # handshake completes.
        silent = PlainServer(body=None)
        try:
            for command, args in (("download", ("download", silent.url("https", "/a.bin"), self.path("a.bin"))),
                                  ("post", ("post", silent.url("https", "/per/cfcacomm.do"), self.message))):
                with self.subTest(command=command):
                    started = time.time()
                    r = vardenctl("--timeout", "2000", *args, program_dir=self.dir)
                    elapsed = time.time() - started
                    self.assertFailsNaming(r, "localhost:%d" % silent.port, "timed out")
                    self.assertLess(elapsed, 60)
                    self.assertFalse(os.path.exists(self.path("a.bin")))
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main()
