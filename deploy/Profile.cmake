# Turns the profile's values into the generated header that the code reads.

string(LENGTH "${VARDEN_CONFIG_KEY_TEXT}" _key_length)
if(NOT _key_length EQUAL 24)
    message(FATAL_ERROR "VARDEN_CONFIG_KEY_TEXT must be 24 characters")
endif()
if(NOT EXISTS "${VARDEN_CODE_SIGNER_CERT}" OR NOT EXISTS "${VARDEN_CODE_SIGNER_KEY}")
    message(FATAL_ERROR "No code-signing certificate at ${VARDEN_CODE_SIGNER_CERT}; "
                        "run 'varden-publish pki init ${VARDEN_PKI_DIR}' first (scripts/build does)")
endif()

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
