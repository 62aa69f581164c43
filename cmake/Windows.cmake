# The Windows side: the assistant, vardenctl, their libraries and tests.

set(VARDEN_PROFILE "test" CACHE STRING "Deployment profile (deploy/<profile>.cmake)")
set(VARDEN_PKI_DIR "${CMAKE_SOURCE_DIR}/build/pki" CACHE PATH "Test PKI made by varden-publish pki init")
set(VARDEN_PUBLISH "${CMAKE_SOURCE_DIR}/build/host/bin/varden-publish" CACHE FILEPATH "The host build's varden-publish")
set(VARDEN_DIST_DIR "${CMAKE_BINARY_DIR}/dist")

enable_language(RC)

# Compiled objects are kept by ccache (where it is installed) in the source
# tree's build folder: the release check builds the same sources with its own
# profile beside the tests, and compiles again only what the profile changes.
find_program(VARDEN_CCACHE ccache)
set(VARDEN_COMPILER_CACHE_DIR "${CMAKE_SOURCE_DIR}/build/ccache" CACHE PATH "ccache's folder for the Windows builds")
if(VARDEN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_DIR=${VARDEN_COMPILER_CACHE_DIR} ${VARDEN_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_DIR=${VARDEN_COMPILER_CACHE_DIR} ${VARDEN_CCACHE})
endif()

include(${CMAKE_SOURCE_DIR}/deploy/${VARDEN_PROFILE}.cmake)
include(${CMAKE_SOURCE_DIR}/deploy/Profile.cmake)

add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601 _WIN32_IE=0x0800)
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type -Wno-missing-field-initializers
                    "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
add_link_options(-static -static-libgcc -static-libstdc++)

include_directories(${CMAKE_SOURCE_DIR} ${VARDEN_GENERATED_DIR})

# Signs a built Windows binary in place with the profile's code signer.
function(varden_sign target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${VARDEN_SIGN} "$<TARGET_FILE:${target}>" ${VARDEN_SIGN_ARGS}
        VERBATIM)
endfunction()

# Signs a built Windows binary and copies it into the program directory that
# the installer would lay out.
function(varden_ship target)
    cmake_parse_arguments(SHIP "" "SUBDIR" "" ${ARGN})
    set(dest "${VARDEN_DIST_DIR}")
    if(SHIP_SUBDIR)
        set(dest "${VARDEN_DIST_DIR}/${SHIP_SUBDIR}")
    endif()
    varden_sign(${target})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory "${dest}"
        COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${target}>" "${dest}/"
        VERBATIM)
    set_property(GLOBAL APPEND PROPERTY VARDEN_SHIPPED_TARGETS ${target})
endfunction()

# GoogleTest from Debian's sources, built with our toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE -O1)
endforeach()

add_subdirectory(platform)
add_subdirectory(core)
add_subdirectory(engine)
add_subdirectory(inspect)
add_subdirectory(bankservice)
add_subdirectory(ui)
add_subdirectory(tools/vardenctl)
if(VARDEN_WITH_TESTS)
    # The stand-ins for the vendors' keys, the files the demo bank serves,
    # the benchmarks and the tests: never signed with a bank's certificate.
    add_subdirectory(usbkey)
    add_subdirectory(tools/testfiles)
    add_subdirectory(bench)
endif()
add_subdirectory(installer)
if(VARDEN_WITH_TESTS)
    add_subdirectory(tests)
endif()

# The tests and stand-ins compile the Windows and standard headers that
# nearly every file includes once, as a precompiled header: parsing them is
# most of a small file's compile time. The targets of one top folder are
# built with the same options and share the header of the folder's first
# target: making it costs as much as compiling a small file. What a release
# build compiles goes without, so that its objects are the release check's
# (see the compiler cache above).
function(varden_precompile_headers dir)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/.*" "" group "${relative}")
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
            continue()
        endif()
        # The tests' single-file tools without GoogleTest gain nothing.
        get_target_property(libraries ${target} LINK_LIBRARIES)
        if(group STREQUAL "tests" AND NOT target STREQUAL "varden_test_support"
           AND NOT "varden_test_support" IN_LIST libraries)
            continue()
        endif()
        get_property(owner GLOBAL PROPERTY VARDEN_PCH_OWNER_${group})
        if(owner)
            target_precompile_headers(${target} REUSE_FROM ${owner})
        else()
            target_precompile_headers(${target} PRIVATE
                "$<$<COMPILE_LANGUAGE:CXX>:<winsock2.h$<ANGLE-R>>"
                "$<$<COMPILE_LANGUAGE:CXX>:<windows.h$<ANGLE-R>>"
                "$<$<COMPILE_LANGUAGE:CXX>:<string$<ANGLE-R>>"
                "$<$<COMPILE_LANGUAGE:CXX>:<vector$<ANGLE-R>>"
                "$<$<COMPILE_LANGUAGE:CXX>:<cwchar$<ANGLE-R>>"
                "$<$<COMPILE_LANGUAGE:CXX>:<algorithm$<ANGLE-R>>"
                "$<$<COMPILE_LANGUAGE:CXX>:<memory$<ANGLE-R>>")
            set_property(GLOBAL PROPERTY VARDEN_PCH_OWNER_${group} ${target})
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        varden_precompile_headers(${subdir})
    endforeach()
endfunction()
if(VARDEN_WITH_TESTS)
    foreach(dir usbkey bench tests)
        varden_precompile_headers(${CMAKE_SOURCE_DIR}/${dir})
    endforeach()
endif()
