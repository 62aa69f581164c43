#!/usr/bin/env python3
"""The scan's download tree: a template with the browser controls (component
"01", exactly as controls/ describes them) and the soft USB key's driver
(component "02"), and every file the two components download. The program
uses it with the download server "https://ebank.varden.test:9444/perdemo/qmtx/scan".

usage: make_scan_tree.py PUBLISH PKI_DIR OUT_DIR PLAIN_TEMPLATE CONTROL PLUGIN HELP SETUP CSP CERTREG

Layout of OUT_DIR (URLs relative to the server base):
  xml/XMLTemplate.xml           the template, signed by PKI_DIR's template
                                signer and scrambled; its plain text goes to
                                PLAIN_TEMPLATE
  controls/VardenTestCtl.dll    component "01", as make_controls.py describes
  controls/VardenTestPlugin.dll
  controls/VardenCtlHelp.txt
  controls/VardenTestSetup.exe
  keydriver/VardenSoftKeyCSP.dll   the soft key's provider (CSP)
  keydriver/VardenKeyCertReg.exe   its certificate-registration tool

Component "02" (one item per key type; an item applies when its id shares a
bit with the inserted key's type):
  item 1 (key type 1), Scan and Repair Method 2:
    VardenSoftKeyCSP.dll  X86, Verify 1, into "%SYSTEM32%" (the 32-bit system
                          folder: SysWOW64 on 64-bit Windows)
    VardenKeyCertReg.exe  X86, Verify 1, into "%PROGRAMFILES%\\Varden\\SoftKey",
                          ExecParam "startup": the scan starts it and enters it
                          under HKLM\\...\\CurrentVersion\\Run
    registry (X86 view) HKEY_LOCAL_MACHINE
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Varden Soft Key CSP":
      "Image Path" REG_SZ "System32\\VardenSoftKeyCSP.dll" (a path: either
                   system folder variant is accepted; the repair writes the
                   32-bit one), "Type" REG_DWORD "1" (PROV_RSA_FULL),
      "SigInFile" REG_DWORD "0"
  item 14 (key types 2, 4 and 8), Method 2: the provider file and the same
    registry values, no start-up tool.
"""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_controls  # noqa: E402

CSP_NAME = "Varden Soft Key CSP"
CSP_KEY = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + CSP_NAME
CSP_TYPE = 1  # PROV_RSA_FULL
SOFTKEY_DIR = "%PROGRAMFILES%\\Varden\\SoftKey"


def registry_entry(entry_id, name, value_name, value_type, data):
    return f"""            <Reg id="{entry_id}" name="{name}">
              <Platform>X86</Platform>
              <Root>HKEY_LOCAL_MACHINE</Root>
              <Key>{CSP_KEY}</Key>
              <Name>{value_name}</Name>
              <Type>{value_type}</Type>
              <Data>{data}</Data>
            </Reg>
"""


def csp_registry():
    return [
        registry_entry(1, "provider image", "Image Path", "REG_SZ", "System32\\VardenSoftKeyCSP.dll"),
        registry_entry(2, "provider type", "Type", "REG_DWORD", str(CSP_TYPE)),
        registry_entry(3, "provider signature", "SigInFile", "REG_DWORD", "0"),
    ]


def action(kind, method, files, registry):
    return (f"""        <Action type="{kind}">
          <Method>{method}</Method>
          <FileList>
""" + "".join(files) + """          </FileList>
          <RegistryList>
""" + "".join(registry) + """          </RegistryList>
        </Action>
""")


def component_02(csp, certreg):
    entry = make_controls.file_entry
    csp_file = lambda: entry(1, "VardenSoftKeyCSP.dll", csp, "%SYSTEM32%", 0, "keydriver/VardenSoftKeyCSP.dll",
                             "1.0.0.1")
    tool_file = lambda: entry(2, "VardenKeyCertReg.exe", certreg, SOFTKEY_DIR, 0, "keydriver/VardenKeyCertReg.exe",
                              "1.0.0.1", exec_param="startup")
    items = [
        make_controls.item(1, "软 USB Key 驱动（类型 1）", "軟 USB Key 驅動（類型 1）", "Soft USB key driver (type 1)",
                           [action(kind, 2, [csp_file(), tool_file()], csp_registry())
                            for kind in ("Scan", "Repair")]),
        make_controls.item(14, "软 USB Key 驱动（类型 2、4、8）", "軟 USB Key 驅動（類型 2、4、8）",
                           "Soft USB key driver (types 2, 4, 8)",
                           [action(kind, 2, [csp_file()], csp_registry()) for kind in ("Scan", "Repair")]),
    ]
    return ("""    <Component id="02">
      <tag><sc>USB Key 驱动</sc><tc>USB Key 驅動</tc><en>USB key drivers</en></tag>
""" + "".join(items) + """    </Component>
""")


def copy_into(source, folder):
    os.makedirs(folder, exist_ok=True)
    with open(source, "rb") as f:
        data = f.read()
    shutil.copyfile(source, os.path.join(folder, os.path.basename(source)))
    return data


def main(argv):
    if len(argv) != 11:
        sys.exit(__doc__)
    publish, pki, out_dir, plain_path = argv[1:5]
    controls = [copy_into(source, os.path.join(out_dir, "controls")) for source in argv[5:9]]
    csp, certreg = (copy_into(source, os.path.join(out_dir, "keydriver")) for source in argv[9:11])
    text = make_controls.document([make_controls.component_01(*controls), component_02(csp, certreg)])
    make_controls.write_and_sign(publish, pki, text, plain_path, os.path.join(out_dir, "xml", "XMLTemplate.xml"))


if __name__ == "__main__":
    main(sys.argv)
