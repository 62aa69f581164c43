"""The configuration template across the two sides: templates signed and
scrambled by the bank's publishing kit on Linux, read, verified and parsed by
vardenctl under Wine exactly as the program reads its local template."""

import os
import re
import unittest
import xml.etree.ElementTree as ElementTree

from varden_harness import TempDirTest, publish, vardenctl, windows_path

PKI_DIR = os.environ.get("VARDEN_PKI_DIR", "")
KEY_BYTE = 0xA5  # the test profile's template key byte

TEMPLATE = """<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<Configuration name="Varden Integration" version="5.0.1.2">
  <Components>
    <Component id="01">
      <tag><sc>网银控件</sc><tc>網銀控件</tc><en>Controls &amp; plug-ins</en></tag>
      <Item id="7">
        <tag><sc>签名控件</sc><tc>簽名控件</tc><en>Signing control</en></tag>
        <Action><Method>12</Method>
          <FileList>
            <File id="1" name="VardenSign.ocx"><Platform>x86</Platform><Verify>1</Verify>
              <SHA1>da39a3ee5e6b4b0d3255bfef95601890afd80709</SHA1><TargetPath>%SYSTEM%\\Varden</TargetPath>
              <DownloadPath>ocx\\VardenSign.ocx</DownloadPath><Type>3</Type><Size>123456</Size>
              <URL>ocx/VardenSign.ocx</URL><Version>2.0.1.5</Version><ExecParam>/quiet</ExecParam>
              <GUID>{11111111-2222-3333-4444-555555555555}</GUID><NPPlugin>npVardenSign.dll</NPPlugin></File>
            <Plugin id="2" name="npVarden.dll"><Platform>X64</Platform><Verify>0</Verify><SHA1></SHA1>
              <TargetPath>%PROGRAMFILES%\\Varden</TargetPath><DownloadPath>np\\npVarden.dll</DownloadPath>
              <Type>0</Type><Size>0</Size><URL>np/npVarden.dll</URL><Version></Version><ExecParam></ExecParam>
              <GUID></GUID><NPPlugin></NPPlugin></Plugin>
          </FileList>
        </Action>
        <Action type="rEpAiR"><Method>abc</Method>
          <RegistryList>
            <Value id="1" name="ActiveX"><Platform>X86</Platform><Root>HKEY_LOCAL_MACHINE</Root>
              <Key>SOFTWARE\\Varden\\Sign</Key><Name>Version</Name><Type>REG_SZ</Type><Data>2.0.1.5</Data></Value>
          </RegistryList>
        </Action>
        <Action type="Check"><Method>-3</Method></Action>
        <Note>not an action</Note>
      </Item>
      <Extra id="9"><tag><sc>x</sc><tc>x</tc><en>not an item</en></tag></Extra>
    </Component>
    <Driver id="02">
      <tag><sc>驱动</sc><tc>驅動</tc><en>USB key driver</en></tag>
    </Driver>
  </Components>
  <Signature/>
  <ClientMinVersion>4.2.0.0</ClientMinVersion>
</Configuration>
"""

FILE_FIELDS = ["Platform", "Verify", "SHA1", "TargetPath", "DownloadPath", "Type", "Size", "URL", "Version",
               "ExecParam", "GUID", "NPPlugin"]
NUMBER_FIELDS = {"Verify", "Type", "Size"}
REGISTRY_FIELDS = ["Platform", "Root", "Key", "Name", "Type", "Data"]
# vardenctl's JSON keys: camelCase, abbreviations as words; a registry
# value's Name is valueName beside the entry's name.
JSON_KEYS = {"SHA1": "sha1", "URL": "url", "GUID": "guid", "NPPlugin": "npPlugin", "Name": "valueName"}
ACTION_TYPE_NAMES = ["Scan", "Repair", "other"]


def json_key(element):
    return JSON_KEYS.get(element, element[:1].lower() + element[1:])


def decimal(text):
    """A base-10 string-to-long reading: leading digits, 0 when there are none."""
    text = (text or "").strip()
    sign, digits = 1, ""
    if text[:1] in "+-":
        sign, text = (-1 if text[0] == "-" else 1), text[1:]
    for ch in text:
        if not ch.isdigit():
            break
        digits += ch
    return sign * int(digits) if digits else 0


def expected_model(plain):
    """The model as an independent reading of the template's rules."""
    root = ElementTree.fromstring(plain.encode("utf-8"))

    def tag(node):
        t = node.find("tag")
        return {"sc": t.findtext("sc"), "tc": t.findtext("tc"), "en": t.findtext("en")}

    def action_type(value):
        if value is None or value.lower() == "scan":
            return 0
        return 1 if value.lower() == "repair" else 2

    components = []
    for c in root.find("Components"):
        items = []
        for i in c:
            if i.tag.lower() != "item":
                continue
            actions = []
            for a in i:
                if a.tag.lower() != "action":
                    continue
                files = [dict({"id": f.get("id"), "fileName": f.get("name")},
                              **{json_key(k): decimal(f.findtext(k)) if k in NUMBER_FIELDS else (f.findtext(k) or "")
                                 for k in FILE_FIELDS})
                         for f in (a.find("FileList") if a.find("FileList") is not None else [])]
                registry = [dict({"id": r.get("id"), "name": r.get("name")},
                                 **{json_key(k): r.findtext(k) or "" for k in REGISTRY_FIELDS})
                            for r in (a.find("RegistryList") if a.find("RegistryList") is not None else [])]
                kind = action_type(a.get("type"))
                actions.append({"type": kind, "typeName": ACTION_TYPE_NAMES[kind],
                                "method": decimal(a.findtext("Method")), "files": files, "registry": registry})
            items.append({"id": i.get("id"), "tag": tag(i), "actions": actions})
        components.append({"id": c.get("id"), "tag": tag(c), "items": items})
    return {"header": {"version": "1.0", "encoding": "UTF-8", "standalone": "no"},
            "name": root.get("name"), "version": root.get("version"),
            "clientMinVersion": root.findtext("ClientMinVersion"), "components": components}


def scramble(data):
    return bytes(b ^ KEY_BYTE for b in data)


class TemplateInterop(TempDirTest):
    def setUp(self):
        super().setUp()
        if not PKI_DIR:
            self.fail("VARDEN_PKI_DIR must be set")

    def sign(self, plain, signer="template-signer", noattr=False, name="signed.xml"):
        """Signs plain text with the bank's kit; returns (stored path, plain signed bytes)."""
        source = self.write(name + ".plain", plain)
        args = ["template", "sign", "--cert", os.path.join(PKI_DIR, signer + ".pem"),
                "--key", os.path.join(PKI_DIR, signer + ".key")]
        if noattr:
            args.append("--noattr")
        r = publish(*args, source, self.path(name))
        self.assertSucceeded(r)
        return self.path(name), scramble(self.read(name))

    def verify(self, path):
        return vardenctl("template", "verify", windows_path(path))

    def assertRefused(self, r, code):
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertIn("error 0x%08X" % code, r.err)
        self.assertEqual("", r.out)

    def assertRefusedJson(self, r, code):
        """A --json run's failure: one error object on stdout, nothing on stderr."""
        self.assertEqual(1, r.code, r.out + r.err)
        self.assertEqual("", r.err)
        error = r.json()
        self.assertEqual(["code", "message"], sorted(error))
        self.assertEqual("0x%08X" % code, error["code"])
        return error["message"]

    def test_both_signature_forms_verify_and_show_the_whole_model(self):
        for noattr in (False, True):
            with self.subTest(noattr=noattr):
                path, _ = self.sign(TEMPLATE, noattr=noattr)
                r = self.verify(path)
                self.assertSucceeded(r)
                self.assertIn("signature verified, 2 components", r.out)
                shown = vardenctl("template", "show", windows_path(path), "--json")
                self.assertSucceeded(shown)
                self.assertEqual(expected_model(TEMPLATE), shown.json())

    def test_changes_inside_the_span_are_refused_outside_they_are_not(self):
        cases = [
            # (label, change of the signed plain text, expected code or 0, form)
            ("value in span", lambda t: t.replace(b"<Size>123456<", b"<Size>123457<"), 0x80091007, False),
            ("value in span, no attributes", lambda t: t.replace(b"<Size>123456<", b"<Size>123457<"), 0x80090006,
             True),
            ("line ends", lambda t: t.replace(b"\n", b"\r\n"), 0x80091007, False),
            ("root attribute", lambda t: t.replace(b"5.0.1.2", b"5.0.1.3"), 0, False),
            ("ClientMinVersion", lambda t: t.replace(b">4.2.0.0<", b">4.3.0.0<"), 0, True),
        ]
        for label, change, code, noattr in cases:
            with self.subTest(label):
                _, plain = self.sign(TEMPLATE, noattr=noattr)
                changed = change(plain)
                self.assertNotEqual(plain, changed)
                path = self.write("changed.xml", scramble(changed))
                r = self.verify(path)
                if code:
                    self.assertRefused(r, code)
                else:
                    self.assertSucceeded(r)
        shown = vardenctl("template", "show", windows_path(path), "--json")
        self.assertEqual("4.3.0.0", shown.json()["clientMinVersion"])

    def test_unsigned_components_beside_the_signed_list_are_refused(self):
        # Outside the span the signature still verifies, but the parser takes
        # the first child of the root whose name holds "Components".
        unsigned = b'<Component id="66"><tag><sc>s</sc><tc>t</tc><en>unsigned</en></tag></Component>'
        cases = [
            ("Components before", b"<Components>" + unsigned + b"</Components>\n  <Components>"),
            ("OldComponents before", b"<OldComponents>" + unsigned + b"</OldComponents>\n  <Components>"),
            ("x:Components before", b'<x:Components xmlns:x="urn:varden">' + unsigned +
             b"</x:Components>\n  <Components>"),
        ]
        _, plain = self.sign(TEMPLATE)
        for label, replacement in cases:
            with self.subTest(label):
                changed = plain.replace(b"  <Components>", replacement, 1)
                self.assertIn(b"unsigned", changed)
                path = self.write("changed.xml", scramble(changed))
                self.assertRefused(self.verify(path), 0xA0002A00)
                self.assertRefusedJson(vardenctl("template", "show", windows_path(path), "--json"), 0xA0002A00)
        original = self.write("original.xml", scramble(plain))
        r = self.verify(original)
        self.assertSucceeded(r)
        self.assertIn("signature verified, 2 components", r.out)

    def test_signers_outside_the_anchors_and_unusable_files_are_refused(self):
        rogue, _ = self.sign(TEMPLATE, signer="rogue-signer", name="rogue.xml")
        expired, _ = self.sign(TEMPLATE, signer="expired-signer", name="expired.xml")
        # Certificates the machine trusts, but not made for templates.
        server, _ = self.sign(TEMPLATE, signer="server", name="server.xml")
        code, _ = self.sign(TEMPLATE, signer="code-signer", name="code.xml")
        _, plain = self.sign(TEMPLATE)
        unscrambled = self.write("unscrambled.xml", plain)
        padding = b"<!--" + b"x" * (1048577 - len(plain) - 8) + b"-->\n"
        big = self.write("big.xml", scramble(plain.replace(b"?>\n", b"?>\n" + padding, 1)))
        self.assertEqual(1048577, os.path.getsize(big))
        for path, code in ((rogue, 0xA0001A15), (expired, 0xA0001A13), (server, 0x800B0110), (code, 0x800B0110),
                           (unscrambled, 0x80004005), (big, 0x800700DF), (self.path("missing.xml"), 0x80070002)):
            with self.subTest(os.path.basename(path)):
                r = self.verify(path)
                self.assertRefused(r, code)
                if code == 0x800B0110:
                    self.assertIn("lacks the template-signing usage", r.err)
        self.assertRefusedJson(vardenctl("template", "show", windows_path(rogue), "--json"), 0xA0001A15)

    def test_usage_mistakes(self):
        for args in (["template"], ["template", "verify"], ["template", "check", "x.xml"],
                     ["template", "fetch", "x.xml"]):
            with self.subTest(args=args):
                r = vardenctl(*args)
                self.assertEqual(2, r.code)
                self.assertIn("template verify FILE", r.err)

    def test_verify_json(self):
        path, _ = self.sign(TEMPLATE)
        r = vardenctl("template", "verify", windows_path(path), "--json")
        self.assertSucceeded(r)
        self.assertEqual({"file": windows_path(path), "verified": True, "name": "Varden Integration",
                          "version": "5.0.1.2", "componentCount": 2}, r.json())
        message = self.assertRefusedJson(vardenctl("template", "verify", windows_path(self.path("none.xml")),
                                                   "--json"), 0x80070002)
        self.assertEqual("cannot use the template %s: not found" % windows_path(self.path("none.xml")), message)

    def test_a_refused_template_names_the_element(self):
        # ClientMinVersion lies outside the signed span: the signature still
        # verifies and the parser meets the fault.
        _, plain = self.sign(TEMPLATE)
        cases = [
            ("missing", re.sub(rb"\s*<ClientMinVersion>[^<]*</ClientMinVersion>", b"", plain), 0xA0001A30,
             "the element <ClientMinVersion> is missing in Configuration"),
            ("too long", plain.replace(b">4.2.0.0<", b">" + b"4" * 32 + b"<"), 0xA0002A00,
             "the text of <ClientMinVersion> in Configuration is longer than 31 characters"),
        ]
        for label, changed, code, reason in cases:
            with self.subTest(label):
                self.assertNotEqual(plain, changed)
                path = self.write("changed.xml", scramble(changed))
                r = self.verify(path)
                self.assertRefused(r, code)
                self.assertIn("cannot use the template %s: %s" % (windows_path(path), reason), r.err)


if __name__ == "__main__":
    unittest.main()
