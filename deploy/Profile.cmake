# Turns the profile's values into the generated header that the code reads.

string(LENGTH "${VARDEN_CONFIG_KEY_TEXT}" _key_length)
if(NOT _key_length EQUAL 24)
    message(FATAL_ERROR "VARDEN_CONFIG_KEY_TEXT must be 24 characters")
endif()
# Code signing: every shipped binary, the setup program and its uninstaller are
# signed with the code-signing certificate and key, or by the bank's own
# signing program (VARDEN_SIGN_COMMAND, called with the file to sign in place),
# and time-stamped where a time-stamp service (VARDEN_TIMESTAMP_URL, RFC 3161)
# is given. The setup compiler runs the signing command through the shell, so
# none of these may hold a quote, a '$', a '`' or a '\'.
if(NOT DEFINED VARDEN_TIMESTAMP_URL)
    set(VARDEN_TIMESTAMP_URL "")
endif()
if(NOT VARDEN_TIMESTAMP_URL STREQUAL "" AND NOT VARDEN_TIMESTAMP_URL MATCHES "^https?://[^\"'`$\\ ]+$")
    message(FATAL_ERROR "VARDEN_TIMESTAMP_URL must be an http or https URL without quotes or spaces")
endif()
if(DEFINED VARDEN_SIGN_COMMAND AND NOT VARDEN_SIGN_COMMAND STREQUAL "")
    if(NOT EXISTS "${VARDEN_SIGN_COMMAND}" OR IS_DIRECTORY "${VARDEN_SIGN_COMMAND}")
        message(FATAL_ERROR "No signing program at ${VARDEN_SIGN_COMMAND} (VARDEN_SIGN_COMMAND)")
    endif()
    set(_sign_inputs VARDEN_SIGN_COMMAND)
    set(VARDEN_SIGN_ARGS --command "${VARDEN_SIGN_COMMAND}")
    set(VARDEN_SIGN_DEPENDS "${VARDEN_SIGN_COMMAND}")
else()
    if(NOT EXISTS "${VARDEN_CODE_SIGNER_CERT}" OR NOT EXISTS "${VARDEN_CODE_SIGNER_KEY}")
        message(FATAL_ERROR "No code-signing certificate and key at ${VARDEN_CODE_SIGNER_CERT} and "
                            "${VARDEN_CODE_SIGNER_KEY}; in the test profile run 'varden-publish pki init "
                            "${VARDEN_PKI_DIR}' first (scripts/build does)")
    endif()
    set(_sign_inputs VARDEN_CODE_SIGNER_CERT VARDEN_CODE_SIGNER_KEY)
    set(VARDEN_SIGN_ARGS "${VARDEN_CODE_SIGNER_CERT}" "${VARDEN_CODE_SIGNER_KEY}")
    set(VARDEN_SIGN_DEPENDS "${VARDEN_CODE_SIGNER_CERT}" "${VARDEN_CODE_SIGNER_KEY}")
endif()
foreach(_input IN LISTS _sign_inputs)
    if("${${_input}}" MATCHES "[\"'`$\\]")
        message(FATAL_ERROR "${_input} holds a quote, a '$', a '`' or a backslash: ${${_input}}")
    endif()
endforeach()
if(NOT VARDEN_TIMESTAMP_URL STREQUAL "")
    list(APPEND VARDEN_SIGN_ARGS "${VARDEN_TIMESTAMP_URL}")
endif()
set(VARDEN_SIGN "${CMAKE_SOURCE_DIR}/scripts/sign-binary")

if(NOT DEFINED VARDEN_HONOUR_ENVIRONMENT)
    set(VARDEN_HONOUR_ENVIRONMENT 0)
endif()
if(NOT VARDEN_TEMPLATE_SIGNER_USAGE MATCHES "^[0-2](\\.(0|[1-9][0-9]*))+$")
    message(FATAL_ERROR "VARDEN_TEMPLATE_SIGNER_USAGE must be a dotted OID such as 1.3.6.1.4.1.N.1")
endif()
foreach(_anchor IN LISTS VARDEN_TEMPLATE_ANCHORS)
    if(NOT EXISTS "${_anchor}")
        message(FATAL_ERROR "No template anchor at ${_anchor}; run 'varden-publish pki init ${VARDEN_PKI_DIR}' "
                            "(an older test PKI may need 'pki init --force')")
    endif()
endforeach()

# Network and hosts file: the ';'-separated lists become initialisers of wide
# strings. A value holding a '"' or a '\' is refused.
foreach(_list SITE_URLS HOSTS_CHECK_URLS TRUSTED_IPS)
    set(_items)
    foreach(_item IN LISTS VARDEN_${_list})
        if(_item MATCHES "[\"\\\\]")
            message(FATAL_ERROR "VARDEN_${_list}: '${_item}' holds a quote or a backslash")
        endif()
        list(APPEND _items "L\"${_item}\"")
    endforeach()
    list(JOIN _items ", " VARDEN_${_list}_INIT)
endforeach()

# The panel's shortcuts: log-in paths start with '/', the web site is a whole
# http or https URL; none may hold a quote, a backslash or a space.
foreach(_path_name VARDEN_ENT_LOGIN_PATH VARDEN_PER_LOGIN_PATH)
    if(NOT "${${_path_name}}" MATCHES "^/[^\"\\ ]*$")
        message(FATAL_ERROR "${_path_name} must be a path starting with '/' without quotes, backslashes or spaces")
    endif()
endforeach()
if(NOT "${VARDEN_WEB_SITE_URL}" MATCHES "^https?://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?(/[^\"\\ ]*)?$")
    message(FATAL_ERROR "VARDEN_WEB_SITE_URL must be an http or https URL without quotes, backslashes or spaces")
endif()

# The service telephone number: optional; digits, spaces, "+", "-" and
# parentheses only.
if(NOT DEFINED VARDEN_SERVICE_PHONE)
    set(VARDEN_SERVICE_PHONE "")
endif()
if(NOT "${VARDEN_SERVICE_PHONE}" MATCHES "^[0-9 +()-]*$")
    message(FATAL_ERROR "VARDEN_SERVICE_PHONE may hold only digits, spaces, '+', '-' and parentheses")
endif()

set(VARDEN_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file(${CMAKE_SOURCE_DIR}/deploy/VardenProfile.h.in ${VARDEN_GENERATED_DIR}/VardenProfile.h @ONLY)

# Trusted-site URLs: the scheme "https://" followed by the host, nothing else,
# as the zone mappings that the trusted-sites check compares them with.
foreach(_url_name VARDEN_TRUSTED_SITE_URL_0 VARDEN_TRUSTED_SITE_URL_1 VARDEN_TRUSTED_SITE_URL_2)
    if(NOT "${${_url_name}}" MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
        message(FATAL_ERROR "${_url_name} must be \"https://\" followed by a host name or address, nothing else")
    endif()
endforeach()

if(NOT VARDEN_CERT_CHAIN_CERTS)
    message(FATAL_ERROR "VARDEN_CERT_CHAIN_CERTS names no certificate for the certificate-chain document")
endif()
foreach(_chain_cert IN LISTS VARDEN_CERT_CHAIN_CERTS)
    if(NOT EXISTS "${_chain_cert}")
        message(FATAL_ERROR "No chain certificate at ${_chain_cert}; run 'varden-publish pki init ${VARDEN_PKI_DIR}' "
                            "(an older test PKI lacks bank-ca.pem)")
    endif()
endforeach()

if(NOT EXISTS "${VARDEN_PASSWORD_CERT}")
    message(FATAL_ERROR "No password-service certificate at ${VARDEN_PASSWORD_CERT}; run 'varden-publish pki init "
                        "${VARDEN_PKI_DIR}' (an older test PKI gains password.pem)")
endif()
