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
set(_demo_news "${VARDEN_DEMO_TREE}/BillBoard.txt")
add_custom_command(OUTPUT "${_demo_news}"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_SOURCE_DIR}/demo-tree/BillBoard.txt" "${_demo_news}"
    DEPENDS demo-tree/BillBoard.txt
    COMMENT "News file of the demo bank's download tree"
    VERBATIM)

add_custom_target(varden_demo_tree ALL DEPENDS ${_demo_test_files} "${_demo_news}")
