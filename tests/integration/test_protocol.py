"""vardenctl protocol time and captcha against the demo bank: the service's
time, a picture file whose code the bank's /demo/ page confirms, and the
errors a help desk sees."""

import datetime
import os
import ssl
import unittest
import urllib.request

from varden_harness import TempDirTest, vardenctl, windows_path

EBANK = "https://ebank.varden.test:9444"


def demo_captcha(session_id):
    context = ssl.create_default_context(cafile=os.path.join(os.environ["VARDEN_PKI_DIR"], "root.pem"))
    url = EBANK + "/demo/captcha?sessionId=" + urllib.request.quote(session_id)
    with urllib.request.urlopen(url, timeout=10, context=context) as reply:
        return reply.read().decode("ascii").strip()


class ProtocolTimeTest(TempDirTest):

    def test_time_is_the_services_clock(self):
        r = vardenctl("protocol", "time", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        doc = r.json()
        self.assertEqual(EBANK, doc["url"])
        served = datetime.datetime.strptime(doc["time"], "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - served).total_seconds()), 300)
        # passtime is the service's Unix time in milliseconds, handed on as text.
        self.assertTrue(doc["passtime"].isdigit(), doc["passtime"])
        self.assertLess(abs(int(doc["passtime"]) / 1000 - served.timestamp()), 5)

        r = vardenctl("protocol", "time", program_dir=self.dir)
        self.assertSucceeded(r)
        lines = r.out.splitlines()
        self.assertRegex(lines[0], r"^time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertRegex(lines[1], r"^passtime: \d+$")


class ProtocolCaptchaTest(TempDirTest):

    def test_picture_and_session_that_the_bank_knows(self):
        out = os.path.join(self.dir, "code.bmp")
        r = vardenctl("protocol", "captcha", "--out", windows_path(out), "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        doc = r.json()
        with open(out, "rb") as f:
            picture = f.read()
        self.assertEqual(doc["bytes"], len(picture))
        self.assertEqual(b"BM", picture[:2])
        self.assertGreater(doc["width"], 0)
        self.assertGreater(doc["height"], 0)
        code = demo_captcha(doc["sessionId"])
        self.assertRegex(code, r"^[0-9A-Za-z]{4}$")
        # No temporary file is left beside the picture.
        self.assertEqual(["code.bmp"], [n for n in os.listdir(self.dir) if n.startswith("code.bmp")])

        # The text form names the session and replaces the file.
        r = vardenctl("protocol", "captcha", "--out", windows_path(out), program_dir=self.dir)
        self.assertSucceeded(r)
        session = r.out.splitlines()[0]
        self.assertTrue(session.startswith("sessionId: "), r.out)
        self.assertNotEqual(doc["sessionId"], session[len("sessionId: "):])

    def test_errors_name_the_url_or_the_file(self):
        # Nothing listens there: cannot connect, the URL named.
        r = vardenctl("protocol", "time", "--url", "https://127.0.0.1:1", "--json", program_dir=self.dir)
        self.assertEqual(1, r.code, r.out + r.err)
        doc = r.json()
        self.assertEqual("0x80072EFD", doc["code"])
        self.assertIn("https://127.0.0.1:1/per/cfcacomm.do", doc["message"])

        r = vardenctl("protocol", "captcha", "--url", "https://127.0.0.1:1", "--out",
                      windows_path(os.path.join(self.dir, "x.bmp")), program_dir=self.dir)
        self.assertEqual(1, r.code)
        self.assertIn("error 0x80072EFD", r.err)
        self.assertIn("https://127.0.0.1:1/per/cfcacomm.do", r.err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.bmp")))

        # A folder that does not exist: the picture file named, nothing left.
        missing = windows_path(os.path.join(self.dir, "no-such-folder", "code.bmp"))
        r = vardenctl("protocol", "captcha", "--out", missing, "--json", program_dir=self.dir)
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn(missing, r.json()["message"])

    def test_usage(self):
        for args in (["protocol"], ["protocol", "captcha"], ["protocol", "captcha", "--out"],
                     ["protocol", "nonsense"], ["protocol", "time", "extra"]):
            with self.subTest(args=args):
                r = vardenctl(*args, program_dir=self.dir)
                self.assertEqual(2, r.code, r.out + r.err)
                self.assertIn("usage:", r.err)
        for flag in ("-h", "--help"):
            r = vardenctl("protocol", flag, program_dir=self.dir)
            self.assertSucceeded(r)
            self.assertIn("protocol captcha --out FILE", r.out)


if __name__ == "__main__":
    unittest.main()
