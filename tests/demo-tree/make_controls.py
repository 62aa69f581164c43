#!/usr/bin/env python3
"""The browser controls that the demo bank serves, and a template that
describes them (component "01") with their real sizes and SHA-1.

usage: make_controls.py PUBLISH PKI_DIR OUT_DIR PLAIN_TEMPLATE CONTROL PLUGIN HELP SETUP

Copies the four files into OUT_DIR (served as "/perdemo/qmtx/controls/NAME"),
writes the template's plain text to PLAIN_TEMPLATE and the signed, scrambled
template that the program reads as "xml\\XMLTemplate.xml" to
OUT_DIR/XMLTemplate.xml (signed by PKI_DIR's template signer).

Component "01":
  item 1, Method 2: "ActiveX_VardenTestCtl.dll" (Type 3, a COM in-process
          server, class CONTROL_CLASS_ID) and "VardenCtlHelp.txt" (Type 0),
          both X86 in "%SYSTEM%\\VardenCtl"
  item 2, Method 2: "VardenTestPlugin.dll" (Type 4) in
          "%PROGRAMFILES%\\Varden\\Plugins", registered under PLUGIN_KEY
  item 3, Method 1: scanned "VardenTestSetup.installed" (the installer's
          marker), repaired by running "VardenTestSetup.exe /S" in
          "%PROGRAMFILES%\\Varden\\Setup"
"""

import hashlib
import os
import shutil
import subprocess
import sys

CONTROL_CLASS_ID = "{5C2B7E10-3D4A-4E8F-9B61-0A7D2C4E8F31}"
PLUGIN_KEY = "SOFTWARE\\Varden\\BrowserPlugins\\VardenTestPlugin"
SETUP_MARKER = b"installed\r\n"


def digest(data):
    return hashlib.sha1(data).hexdigest()


def file_entry(file_id, name, data, target, file_type, url, version, guid="", plugin="", exec_param=""):
    return f"""            <File id="{file_id}" name="{name}">
              <Platform>X86</Platform>
              <Verify>1</Verify>
              <SHA1>{digest(data)}</SHA1>
              <TargetPath>{target}</TargetPath>
              <DownloadPath>{url.replace('/', chr(92))}</DownloadPath>
              <Type>{file_type}</Type>
              <Size>{len(data)}</Size>
              <URL>{url}</URL>
              <Version>{version}</Version>
              <ExecParam>{exec_param}</ExecParam>
              <GUID>{guid}</GUID>
              <NPPlugin>{plugin}</NPPlugin>
            </File>
"""


def action(kind, method, files):
    return (f"""        <Action type="{kind}">
          <Method>{method}</Method>
          <FileList>
""" + "".join(files) + """          </FileList>
        </Action>
""")


def item(item_id, sc, tc, en, actions):
    return (f"""      <Item id="{item_id}">
        <tag><sc>{sc}</sc><tc>{tc}</tc><en>{en}</en></tag>
""" + "".join(actions) + """      </Item>
""")


def component_01(control, plugin, helptext, setup):
    """The "Component" element of the browser controls (its lines, indented
    as in the template)."""
    system = "%SYSTEM%\\VardenCtl"
    plugins = "%PROGRAMFILES%\\Varden\\Plugins"
    setup_dir = "%PROGRAMFILES%\\Varden\\Setup"
    item1_files = lambda: [
        file_entry(1, "ActiveX_VardenTestCtl.dll", control, system, 3, "controls/VardenTestCtl.dll", "1.0.0.1",
                   guid=CONTROL_CLASS_ID),
        file_entry(2, "VardenCtlHelp.txt", helptext, system, 0, "controls/VardenCtlHelp.txt", "1.0.0.1"),
    ]
    item2_files = lambda: [
        file_entry(1, "VardenTestPlugin.dll", plugin, plugins, 4, "controls/VardenTestPlugin.dll", "1.0.0.2",
                   plugin=PLUGIN_KEY),
    ]
    items = [
        item(1, "签名控件", "簽名控件", "Signing control",
             [action("Scan", 2, item1_files()), action("Repair", 2, item1_files())]),
        item(2, "浏览器插件", "瀏覽器插件", "Browser plug-in",
             [action("Scan", 2, item2_files()), action("Repair", 2, item2_files())]),
        item(3, "安全组件", "安全組件", "Security package",
             [action("Scan", 1, [file_entry(1, "VardenTestSetup.installed", SETUP_MARKER, setup_dir, 0,
                                            "controls/VardenTestSetup.installed", "1.0.0.3")]),
              action("Repair", 1, [file_entry(1, "VardenTestSetup.exe", setup, setup_dir, 0,
                                              "controls/VardenTestSetup.exe", "1.0.0.3", exec_param="/S")])]),
    ]
    return ("""    <Component id="01">
      <tag><sc>网银控件</sc><tc>網銀控件</tc><en>E-banking controls</en></tag>
""" + "".join(items) + """    </Component>
""")


def document(components):
    """The template's plain text around its component elements, with an empty
    signature (the bank's kit fills it in)."""
    return ("""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Configuration name="VardenBank" version="1.0.0.1">
  <Components>
""" + "".join(components) + """  </Components>
  <Signature></Signature>
  <ClientMinVersion>1.0.0.0</ClientMinVersion>
</Configuration>
""")


def template(control, plugin, helptext, setup):
    return document([component_01(control, plugin, helptext, setup)])


def write_and_sign(publish, pki, text, plain_path, signed_path):
    """Writes the plain text and the signed, scrambled template."""
    os.makedirs(os.path.dirname(plain_path), exist_ok=True)
    with open(plain_path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.makedirs(os.path.dirname(signed_path), exist_ok=True)
    subprocess.run([publish, "template", "sign", "--cert", os.path.join(pki, "template-signer.pem"),
                    "--key", os.path.join(pki, "template-signer.key"), plain_path, signed_path],
                   check=True, stdout=subprocess.DEVNULL)


def main(argv):
    if len(argv) != 9:
        sys.exit(__doc__)
    publish, pki, out_dir, plain_path = argv[1:5]
    sources = argv[5:9]
    os.makedirs(out_dir, exist_ok=True)
    datas = []
    for source in sources:
        with open(source, "rb") as f:
            datas.append(f.read())
        shutil.copyfile(source, os.path.join(out_dir, os.path.basename(source)))
    text = template(*datas)
    write_and_sign(publish, pki, text, plain_path, os.path.join(out_dir, "XMLTemplate.xml"))


if __name__ == "__main__":
    main(sys.argv)
