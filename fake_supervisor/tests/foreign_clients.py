"""The stand-in as clients no one here wrote see it: Python's http.client and curl.

Run as: foreign_clients.py ZUNO_PROC_FAKE CURL
"""
import email.utils
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

FAKE, CURL = sys.argv[1], sys.argv[2]
STATUS_CALL = b'{"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":1}'


class UnixConnection(http.client.HTTPConnection):
    """http.client's own connection, over the stand-in's socket."""

    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


class ForeignClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.socket = os.path.join(cls.dir.name, "rpc.sock")
        cls.fake = subprocess.Popen(
            [FAKE, "--socket", cls.socket, "--state", "svc=created", "--body-limit", "4194304"],
            stdout=subprocess.PIPE)
        ready, _, _ = select.select([cls.fake.stdout], [], [], 5)
        line = cls.fake.stdout.readline() if ready else b""
        if line != b"listening on " + cls.socket.encode() + b"\n":
            cls.fake.kill()
            raise RuntimeError("the stand-in did not say it listens: %r" % line)

    @classmethod
    def tearDownClass(cls):
        cls.fake.terminate()
        cls.fake.wait(10)
        cls.dir.cleanup()

    def ask(self, method, target, body=None, headers=None, **options):
        connection = UnixConnection(self.socket)
        connection.request(method, target, body=body, headers=headers or {}, **options)
        reply = connection.getresponse()
        return reply, reply.read()

    def ask_raw(self, head, body=b""):
        """The head's fields as given (Host among them), then these body bytes."""
        connection = UnixConnection(self.socket)
        connection.putrequest("POST", "/rpc", skip_host=True, skip_accept_encoding=True)
        for name, value in head:
            connection.putheader(name, value)
        connection.endheaders()
        connection.send(body)
        reply = connection.getresponse()
        return reply, reply.read()

    def assertDatedNow(self, reply):
        date = reply.getheader("Date")
        self.assertIsNotNone(date)
        self.assertLess(abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()), 60)

    def test_a_call_is_answered_and_dated(self):
        reply, body = self.ask("POST", "/rpc", STATUS_CALL)
        self.assertEqual(reply.status, 200)
        self.assertEqual(json.loads(body)["result"]["state"], "created")
        self.assertDatedNow(reply)

    def test_transfer_codings(self):
        length = [("Host", "x"), ("Content-Length", str(len(STATUS_CALL)))]
        for codings in ["", ","]:
            reply, _ = self.ask_raw([("Transfer-Encoding", codings)] + length, STATUS_CALL)
            self.assertEqual(reply.status, 400, repr(codings))
        reply, _ = self.ask("POST", "/rpc", iter([STATUS_CALL]),
                            {"Transfer-Encoding": "Chunked"}, encode_chunked=True)
        self.assertEqual(reply.status, 200)
        for codings in ["chunked, @", "@, chunked", "chunked;x"]:
            reply, _ = self.ask("POST", "/rpc", iter([STATUS_CALL]),
                                {"Transfer-Encoding": codings}, encode_chunked=True)
            self.assertEqual(reply.status, 400, codings)
        # A framing fault is answered before a size.
        reply, _ = self.ask_raw([("Host", "x"), ("Transfer-Encoding", "chunked, identity"),
                                 ("Content-Length", "2000000000")])
        self.assertEqual(reply.status, 400)

    def test_bare_lf_in_chunk_metadata(self):
        chunked = [("Host", "x"), ("Transfer-Encoding", "chunked")]
        size = b"%x" % len(STATUS_CALL)
        for body in [size + b"\n" + STATUS_CALL + b"\n0\n\n",
                     size + b"\r\n" + STATUS_CALL + b"\r\n0\r\nX: y\n\r\n"]:
            started = time.monotonic()
            reply, _ = self.ask_raw(chunked, body)
            self.assertEqual(reply.status, 400, body[-12:])
            self.assertLess(time.monotonic() - started, 5)

    def test_what_a_head_asks_for(self):
        for host in ["a b", "[[[@@/", "a, b"]:
            reply, _ = self.ask_raw([("Host", host), ("Content-Length", str(len(STATUS_CALL)))],
                                    STATUS_CALL)
            self.assertEqual(reply.status, 400, host)
        reply, body = self.ask("HEAD", "/rpc")
        self.assertEqual((reply.status, body), (405, b""))
        self.assertEqual(reply.getheader("Allow"), "POST")
        reply, body = self.ask("POST", "http://localhost/rpc", STATUS_CALL)
        self.assertEqual(reply.status, 200)
        reply, _ = self.ask("POST", "/" + "t" * 70000, STATUS_CALL)
        self.assertEqual(reply.status, 414)
        reply, _ = self.ask("FOO", "/rpc", STATUS_CALL)
        self.assertEqual(reply.status, 501)
        reply, _ = self.ask("PUT", "/rpc", STATUS_CALL)
        self.assertEqual(reply.status, 405)
        self.assertDatedNow(reply)

    def test_empty_lines_before_the_request_line(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.socket)
            s.sendall(b"\r\n\r\nPOST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % len(STATUS_CALL) + STATUS_CALL)
            reply = http.client.HTTPResponse(s)
            reply.begin()
            self.assertEqual(reply.status, 200)

    def curl(self, body_file, *extra):
        started = time.monotonic()
        run = subprocess.run(
            [CURL, "-sS", "-v", "--unix-socket", self.socket, "--expect100-timeout", "30",
             "-H", "Content-Type: application/json", "--data-binary", "@" + body_file,
             "-o", "/dev/null", "-w", "%{http_code}", *extra, "http://localhost/rpc"],
            capture_output=True, timeout=60)
        return run.stdout.decode(), run.stderr.decode(), time.monotonic() - started

    def test_curl_gets_100_continue_or_the_final_answer_at_once(self):
        # curl asks for 100 Continue before a body over 1 MiB, and here waits 30 s for it.
        body = STATUS_CALL[:-1] + b" " * (2 * 1024 * 1024) + b"}"
        path = os.path.join(self.dir.name, "call")
        with open(path, "wb") as out:
            out.write(body)
        status, verbose, took = self.curl(path)
        self.assertEqual(status, "200")
        self.assertIn("< HTTP/1.1 100 Continue", verbose)
        self.assertLess(took, 15)
        with open(path, "wb") as out:
            out.write(body + b" " * (3 * 1024 * 1024))
        status, verbose, took = self.curl(path)
        self.assertEqual(status, "413")
        self.assertNotIn("100 Continue", verbose)
        self.assertLess(took, 15, "the body was waited for")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
