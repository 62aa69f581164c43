# The bank's deployment. Every value is an input at configure time; the build
# refuses to configure while one is missing.

set(_varden_release_inputs
    VARDEN_EBANK_HOST VARDEN_EBANK_PORT VARDEN_WEB_HOST VARDEN_CA_HOST VARDEN_DOWNLOAD_PATH
    VARDEN_ENT_LOGIN_PATH VARDEN_PER_LOGIN_PATH VARDEN_WEB_SITE_URL
    VARDEN_CONFIG_KEY_TEXT VARDEN_TEMPLATE_KEY_BYTE
    VARDEN_TEMPLATE_ANCHORS VARDEN_TEMPLATE_SIGNER_USAGE VARDEN_SIGNER_NAME_1 VARDEN_SIGNER_NAME_2)
# The environment never chooses a server or a trace file in what ships.
set(VARDEN_HONOUR_ENVIRONMENT 0)
# A release builds what ships and nothing else: no tests, no stand-ins.
set(VARDEN_WITH_TESTS 0)

foreach(_input IN LISTS _varden_release_inputs)
    if(NOT DEFINED ${_input} OR "${${_input}}" STREQUAL "")
        message(FATAL_ERROR "The release profile needs ${_input} (-D${_input}=...)")
    endif()
endforeach()

# Network and hosts file: site list, e-banking service URL, hosts check names
# and the default trusted addresses (';'-separated lists).
foreach(_input VARDEN_SITE_URLS VARDEN_EBANK_SERVICE_URL VARDEN_HOSTS_CHECK_URLS VARDEN_TRUSTED_IPS)
    if(NOT DEFINED ${_input} OR "${${_input}}" STREQUAL "")
        message(FATAL_ERROR "The release profile needs ${_input} (-D${_input}=...)")
    endif()
endforeach()

# Internet Explorer's trusted sites: the e-banking server's address, the
# e-banking host and the CA's web host, each as "https://HOST".
foreach(_input VARDEN_TRUSTED_SITE_URL_0 VARDEN_TRUSTED_SITE_URL_1 VARDEN_TRUSTED_SITE_URL_2)
    if(NOT DEFINED ${_input} OR "${${_input}}" STREQUAL "")
        message(FATAL_ERROR "The release profile needs ${_input} (-D${_input}=https://HOST)")
    endif()
endforeach()

# The certificate-chain document (resource 500): the CA's root and
# intermediate certificates, PEM files, in bundle order.
if(NOT DEFINED VARDEN_CERT_CHAIN_CERTS OR "${VARDEN_CERT_CHAIN_CERTS}" STREQUAL "")
    message(FATAL_ERROR "The release profile needs VARDEN_CERT_CHAIN_CERTS (-DVARDEN_CERT_CHAIN_CERTS=...)")
endif()

# The bank's password-service certificate (PEM) that the password control
# seals the trade password to.
if(NOT DEFINED VARDEN_PASSWORD_CERT OR "${VARDEN_PASSWORD_CERT}" STREQUAL "")
    message(FATAL_ERROR "The release profile needs VARDEN_PASSWORD_CERT (-DVARDEN_PASSWORD_CERT=...)")
endif()

# Code signing: the bank's code-signing certificate and key (PEM), or its own
# signing program (VARDEN_SIGN_COMMAND); a time-stamp service
# (VARDEN_TIMESTAMP_URL) is optional.
if(NOT DEFINED VARDEN_SIGN_COMMAND OR VARDEN_SIGN_COMMAND STREQUAL "")
    foreach(_input VARDEN_CODE_SIGNER_CERT VARDEN_CODE_SIGNER_KEY)
        if(NOT DEFINED ${_input} OR "${${_input}}" STREQUAL "")
            message(FATAL_ERROR "The release profile needs ${_input} (-D${_input}=...) "
                                "or a signing program (-DVARDEN_SIGN_COMMAND=...)")
        endif()
    endforeach()
endif()
