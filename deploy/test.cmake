# The test deployment: everything points at the demo bank on this machine and
# is signed by the test PKI that varden-publish makes in the build tree.

set(VARDEN_EBANK_HOST "ebank.varden.test")
set(VARDEN_EBANK_PORT 9444)
set(VARDEN_WEB_HOST "www.varden.test")
set(VARDEN_CA_HOST "ca.varden.test")
set(VARDEN_DOWNLOAD_PATH "/perdemo/qmtx")

# vardenctl's own commands read VARDENCTL_SERVER and VARDENCTL_TRACE.
set(VARDEN_HONOUR_ENVIRONMENT 1)

# Configuration-file cipher key text; the first twelve characters are the key.
set(VARDEN_CONFIG_KEY_TEXT "TXlGYWtlS2V5Rm9yQ29uZmln")
# Template scrambling key byte.
set(VARDEN_TEMPLATE_KEY_BYTE 0xA5)

set(VARDEN_CODE_SIGNER_CERT "${VARDEN_PKI_DIR}/code-signer.pem")
set(VARDEN_CODE_SIGNER_KEY "${VARDEN_PKI_DIR}/code-signer.key")

# Template-signer trust anchors (resource 501): PEM files whose certificates
# are the only roots a template signer may chain to.
set(VARDEN_TEMPLATE_ANCHORS "${VARDEN_PKI_DIR}/root.pem")

# Accepted code-signer names (strings 9000 and 9001): a signer chain passes
# when a certificate whose common name occurs in one of them validates. Only
# the test code-signing certificate is named: naming the test root would
# accept every certificate it issued (the template signer, the TLS server,
# the expired signer) as a code signer.
set(VARDEN_SIGNER_NAME_1 "CN=Varden Test Code Signing")
set(VARDEN_SIGNER_NAME_2 "CN=Varden Test Code Signing")
