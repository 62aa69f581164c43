"""vardenctl template fetch and news against the demo bank: the files that the
scan and the news page download, as the help desk fetches them."""

import os
import shutil
import unittest
import uuid

from varden_harness import TempDirTest, publish, vardenctl, windows_path

DEMO_TREE = os.environ.get("VARDEN_DEMO_TREE", "")
PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
SERVER = "https://ebank.varden.test:9444/perdemo/qmtx"

TEMPLATE = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Configuration name="Varden Fetch" version="%s">
  <Components>
    <Component id="01">
      <tag><sc>控件</sc><tc>控件</tc><en>Controls</en></tag>
      <Item id="1"><tag><sc>a</sc><tc>a</tc><en>Item</en></tag></Item>
    </Component>
  </Components>
  <Signature></Signature>
  <ClientMinVersion>1.0.0.0</ClientMinVersion>
</Configuration>
"""


class TemplateFetchTest(TempDirTest):

    def setUp(self):
        super().setUp()
        if not (DEMO_TREE and PKI_DIR):
            self.fail("VARDEN_DEMO_TREE and VARDEN_PKI_DIR must be set")
        name = uuid.uuid4().hex[:12]
        self.server_dir = os.path.join(DEMO_TREE, "fetch-tests", name)
        self.server = SERVER + "/fetch-tests/" + name
        os.makedirs(os.path.join(self.server_dir, "xml"))
        self.program_dir = self.path("program")
        os.makedirs(self.program_dir)
        self.local = os.path.join(self.program_dir, "xml", "XMLTemplate.xml")

    def tearDown(self):
        shutil.rmtree(self.server_dir, ignore_errors=True)
        super().tearDown()

    def sign(self, version, signer):
        plain = self.write("plain-%s.xml" % version, TEMPLATE % version)
        out = self.path("%s-%s.xml" % (signer, version))
        r = publish("template", "sign", "--cert", os.path.join(PKI_DIR, signer + ".pem"),
                    "--key", os.path.join(PKI_DIR, signer + ".key"), plain, out)
        self.assertSucceeded(r)
        with open(out, "rb") as f:
            return f.read()

    def serve(self, data):
        with open(os.path.join(self.server_dir, "xml", "XMLTemplate.xml"), "wb") as f:
            f.write(data)

    def fetch(self):
        return vardenctl("--server", self.server, "template", "fetch", program_dir=self.program_dir)

    def test_a_signed_template_replaces_the_local_one_and_a_forged_one_does_not(self):
        first = self.sign("1.0.0.1", "template-signer")
        self.serve(first)
        r = self.fetch()
        self.assertSucceeded(r)
        self.assertIn("signature verified, 1 components", r.out)
        with open(self.local, "rb") as f:
            self.assertEqual(first, f.read())

        for data in (self.sign("1.0.0.2", "rogue-signer"), first[:-200]):
            self.serve(data)
            r = self.fetch()
            self.assertEqual(1, r.code, r.out + r.err)
            self.assertIn("the local template was left as it was", r.err)
            with open(self.local, "rb") as f:
                self.assertEqual(first, f.read())
            self.assertEqual(["xml"], os.listdir(self.program_dir), "no temporary file is left")
            self.assertEqual(["XMLTemplate.xml"], os.listdir(os.path.dirname(self.local)))

        second = self.sign("1.0.0.3", "template-signer")
        self.serve(second)
        self.assertSucceeded(self.fetch())
        with open(self.local, "rb") as f:
            self.assertEqual(second, f.read())


class NewsTest(TempDirTest):

    def test_the_demo_banks_news(self):
        r = vardenctl("news", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        news = r.json()["news"]
        self.assertEqual({"title": "Keep your USB key with you", "url": ""}, news[2])
        self.assertEqual({"title": "Help desk:", "url": "https://www.varden.test/help.html"}, news[-1])
        with open(os.path.join(DEMO_TREE, "BillBoard.txt"), "rb") as f:
            served = f.read()
        with open(self.path("BillBoard.txt"), "rb") as f:
            self.assertEqual(served, f.read())

        r = vardenctl("--server", SERVER + "/no-such-folder", "news", program_dir=self.dir)
        self.assertEqual(1, r.code)
        self.assertIn("error 0x80004005: cannot get the news", r.err)
        with open(self.path("BillBoard.txt"), "rb") as f:
            self.assertEqual(served, f.read(), "a failed refresh keeps the file")
        self.assertFalse(os.path.exists(self.path("BillBoard")), "no download folder is left behind")

        r = vardenctl("--server", SERVER + "/no-such-folder", "news", "--json", program_dir=self.dir)
        self.assertEqual(1, r.code)
        self.assertEqual("0x80004005", r.json()["code"])
        self.assertIn("cannot get the news", r.json()["message"])


EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "examples")


class ExamplesTest(TempDirTest):
    """The examples of the formats in docs/examples, served by the demo bank
    and read by vardenctl as the program reads them."""

    def setUp(self):
        super().setUp()
        if not DEMO_TREE:
            self.fail("VARDEN_DEMO_TREE must be set")
        name = uuid.uuid4().hex[:12]
        self.server_dir = os.path.join(DEMO_TREE, "examples", name)
        self.server = SERVER + "/examples/" + name
        shutil.copytree(os.path.join(EXAMPLES, "update"), self.server_dir)
        shutil.copy(os.path.join(EXAMPLES, "BillBoard.txt"), self.server_dir)

    def tearDown(self):
        shutil.rmtree(self.server_dir, ignore_errors=True)
        super().tearDown()

    def test_the_news_file(self):
        r = vardenctl("--server", self.server, "news", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertEqual([
            {"title": "Varden e-banking maintenance on Sunday:", "url": "https://www.varden.test/news/maintenance.html"},
            {"title": "Keep your USB key with you", "url": ""},
            {"title": "Help desk:", "url": "https://www.varden.test/help.html"},
        ], r.json()["news"])

    def test_the_update_index(self):
        r = vardenctl("--server", self.server, "update", "check", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        got = r.json()
        self.assertTrue(got["needUpdate"])
        self.assertEqual(1, len(got["files"]))
        entry = got["files"][0]
        self.assertEqual(("Welcome.txt", 34, "Docs\\Welcome.txt", 3, "missing"),
                         (entry["name"], entry["size"], entry["targetPath"], entry["state"], entry["stateName"]))

        # Installed as the index describes it, the file is up to date.
        os.makedirs(self.path("Docs"))
        shutil.copy(os.path.join(EXAMPLES, "update", "Welcome.txt"), self.path("Docs"))
        r = vardenctl("--server", self.server, "update", "check", "--json", program_dir=self.dir)
        self.assertSucceeded(r)
        self.assertFalse(r.json()["needUpdate"], r.out)
        self.assertEqual(1, r.json()["files"][0]["state"])

    def test_the_service_request(self):
        request = windows_path(os.path.join(EXAMPLES, "request-1001.xml"))
        r = vardenctl("post", "https://ebank.varden.test:9444/per/cfcacomm.do", request, "--json")
        self.assertSucceeded(r)
        self.assertRegex(r.json()["reply"], r"<code>2000</code><time>\d{14}</time>")


if __name__ == "__main__":
    unittest.main()
