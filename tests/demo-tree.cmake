# The download tree that the demo bank serves to the tests
# (${VARDEN_DEMO_TREE}, "/perdemo/qmtx/PATH" is ${VARDEN_DEMO_TREE}/PATH).
# The target varden_demo_tree assembles it; each group of files below says
# which tests read it. Add a group for new files rather than reusing one.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# test-files/: plain downloads (core_download_tests, engine_download_progress_tests).
#   empty.bin     0 bytes
#   abc.txt       "abc"
#   one-mib.bin   1048576 bytes of a position-dependent pattern
set(VARDEN_DEMO_TEST_FILES_DIR "${VARDEN_DEMO_TREE}/test-files")
set(_demo_test_files
    "${VARDEN_DEMO_TEST_FILES_DIR}/empty.bin"
    "${VARDEN_DEMO_TEST_FILES_DIR}/abc.txt"
    "${VARDEN_DEMO_TEST_FILES_DIR}/one-mib.bin")
add_custom_command(OUTPUT ${_demo_test_files}
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_SOURCE_DIR}/demo-tree/make_test_files.py"
            "${VARDEN_DEMO_TEST_FILES_DIR}"
    DEPENDS demo-tree/make_test_files.py
    COMMENT "Test files of the demo bank's download tree"
    VERBATIM)

# BillBoard.txt: the bank's news (core_billboard_tests, vardenctl news).
# The scan tree (below) serves the same news, so that the program pointed at
# it shows them too.
set(_demo_news "${VARDEN_DEMO_TREE}/BillBoard.txt")
add_custom_command(OUTPUT "${_demo_news}"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_SOURCE_DIR}/demo-tree/BillBoard.txt" "${_demo_news}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VARDEN_DEMO_TREE}/scan"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_SOURCE_DIR}/demo-tree/BillBoard.txt"
            "${VARDEN_DEMO_TREE}/scan/BillBoard.txt"
    DEPENDS demo-tree/BillBoard.txt
    COMMENT "News file of the demo bank's download tree"
    VERBATIM)

add_custom_target(varden_demo_tree ALL DEPENDS ${_demo_test_files} "${_demo_news}")

# controls/: the browser controls of template component "01" and the signed
# template that describes them (engine_browser_plugin_tests, test_controls.py).
#   VardenTestCtl.dll  VardenTestPlugin.dll  VardenCtlHelp.txt  VardenTestSetup.exe
#   XMLTemplate.xml    signed and scrambled; its plain text is
#                      ${CMAKE_BINARY_DIR}/tests/controls/ControlsTemplate.xml
set(VARDEN_DEMO_CONTROLS_DIR "${VARDEN_DEMO_TREE}/controls")
set(VARDEN_CONTROLS_TEMPLATE "${VARDEN_DEMO_CONTROLS_DIR}/XMLTemplate.xml")
set(_controls_plain "${CMAKE_BINARY_DIR}/tests/controls/ControlsTemplate.xml")
add_custom_command(OUTPUT "${VARDEN_CONTROLS_TEMPLATE}" "${_controls_plain}"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_SOURCE_DIR}/demo-tree/make_controls.py"
            "${VARDEN_PUBLISH}" "${VARDEN_PKI_DIR}" "${VARDEN_DEMO_CONTROLS_DIR}" "${_controls_plain}"
            ${VARDEN_TEST_CONTROL_FILES}
    DEPENDS demo-tree/make_controls.py varden_test_control varden_test_plugin varden_test_setup
            "${CMAKE_SOURCE_DIR}/tools/testfiles/VardenCtlHelp.txt" "${VARDEN_PUBLISH}"
            "${VARDEN_PKI_DIR}/template-signer.pem"
    COMMENT "Browser controls and their template in the demo bank's download tree"
    VERBATIM)
add_custom_target(varden_demo_controls ALL DEPENDS "${VARDEN_CONTROLS_TEMPLATE}")

# scan/: a complete download tree for the scan run, used with the server base
# "https://ebank.varden.test:9444/perdemo/qmtx/scan" (test_scan_online.py, and
# the demo bank's tree in scripts/demo). Template and files:
#   xml/XMLTemplate.xml   signed and scrambled, where the program fetches it
#                         from the base; component "01" as controls/ has it,
#                         component "02" the soft USB key's driver (items 1
#                         and 14, see make_scan_tree.py); its plain text is
#                         ${CMAKE_BINARY_DIR}/tests/scan/ScanTemplate.xml
#   controls/             the four files of component "01"
#   keydriver/            VardenSoftKeyCSP.dll and VardenKeyCertReg.exe
set(VARDEN_DEMO_SCAN_DIR "${VARDEN_DEMO_TREE}/scan")
set(VARDEN_SCAN_TEMPLATE "${VARDEN_DEMO_SCAN_DIR}/xml/XMLTemplate.xml")
set(_scan_plain "${CMAKE_BINARY_DIR}/tests/scan/ScanTemplate.xml")
add_custom_command(OUTPUT "${VARDEN_SCAN_TEMPLATE}" "${_scan_plain}"
    COMMAND ${Python3_EXECUTABLE} "${CMAKE_CURRENT_SOURCE_DIR}/demo-tree/make_scan_tree.py"
            "${VARDEN_PUBLISH}" "${VARDEN_PKI_DIR}" "${VARDEN_DEMO_SCAN_DIR}" "${_scan_plain}"
            ${VARDEN_TEST_CONTROL_FILES}
            "$<TARGET_FILE:varden_softkey_csp>" "$<TARGET_FILE:varden_key_certreg>"
    DEPENDS demo-tree/make_scan_tree.py demo-tree/make_controls.py varden_test_control varden_test_plugin
            varden_test_setup varden_softkey_csp varden_key_certreg
            "${CMAKE_SOURCE_DIR}/tools/testfiles/VardenCtlHelp.txt" "${VARDEN_PUBLISH}"
            "${VARDEN_PKI_DIR}/template-signer.pem"
    COMMENT "The scan's download tree: template with components 01 and 02 and their files"
    VERBATIM)
add_custom_target(varden_demo_scan ALL DEPENDS "${VARDEN_SCAN_TEMPLATE}")
