# The native Linux side: the demo bank and the bank's publishing kit.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_compile_options(-Wall -Wextra)

if(EXISTS ${CMAKE_SOURCE_DIR}/bank/CMakeLists.txt)
    add_subdirectory(bank)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/bank/CMakeLists.txt)
    add_subdirectory(tests/bank)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/release/CMakeLists.txt)
    add_subdirectory(tests/release)
endif()
