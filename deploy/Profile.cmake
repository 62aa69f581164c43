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

set(VARDEN_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file(${CMAKE_SOURCE_DIR}/deploy/VardenProfile.h.in ${VARDEN_GENERATED_DIR}/VardenProfile.h @ONLY)
