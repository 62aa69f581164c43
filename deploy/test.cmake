# The test deployment: everything points at the demo bank on this machine and
# is signed by the test PKI that varden-publish makes in the build tree.

set(VARDEN_EBANK_HOST "ebank.varden.test")
set(VARDEN_EBANK_PORT 9444)
set(VARDEN_WEB_HOST "www.varden.test")
set(VARDEN_CA_HOST "ca.varden.test")
set(VARDEN_DOWNLOAD_PATH "/perdemo/qmtx")
# The tray panel's shortcuts: the e-banking log-in pages (paths on the
# e-banking host, over https) and the bank's public web site.
set(VARDEN_ENT_LOGIN_PATH "/ent/prelogin.do?_locale=zh_CN")
set(VARDEN_PER_LOGIN_PATH "/per/prelogin.do?_locale=zh_CN")
set(VARDEN_WEB_SITE_URL "https://${VARDEN_WEB_HOST}/")
# The service telephone number the certificate pages show after a failure.
set(VARDEN_SERVICE_PHONE "400-000-0000")

# vardenctl's own commands read VARDENCTL_SERVER and VARDENCTL_TRACE.
set(VARDEN_HONOUR_ENVIRONMENT 1)
# The tests, the soft USB key and the demo bank's files are built beside the
# program.
set(VARDEN_WITH_TESTS 1)

# Configuration-file cipher key text; the first twelve characters are the key.
set(VARDEN_CONFIG_KEY_TEXT "TXlGYWtlS2V5Rm9yQ29uZmln")
# Template scrambling key byte.
set(VARDEN_TEMPLATE_KEY_BYTE 0xA5)

set(VARDEN_CODE_SIGNER_CERT "${VARDEN_PKI_DIR}/code-signer.pem")
set(VARDEN_CODE_SIGNER_KEY "${VARDEN_PKI_DIR}/code-signer.key")

# Template-signer trust anchors (resource 501): PEM files whose certificates
# are the only roots a template signer may chain to. The test PKI's template
# CA issues template signers and nothing else; the root that issues the TLS
# server and code-signing certificates is no template anchor.
set(VARDEN_TEMPLATE_ANCHORS "${VARDEN_PKI_DIR}/template-ca.pem")
# The extended key usage a template signer must carry, as a dotted OID: the
# bank's own template-signing usage. The test PKI uses one under the
# private-enterprise arc set aside for examples (varden-publish pki init).
set(VARDEN_TEMPLATE_SIGNER_USAGE "1.3.6.1.4.1.32473.1.1")

# Accepted code-signer names (strings 9000 and 9001), each "CN=" and the
# signer's whole common name: a signed program passes when its signer's
# certificate carries the code-signing usage, its common name equals one of
# these names (letter case aside) and it chains to a trusted root.
set(VARDEN_SIGNER_NAME_1 "CN=Varden Test Code Signing")
set(VARDEN_SIGNER_NAME_2 "CN=Varden Test Code Signing")

# Network and hosts file: the scan's site list (the bank's public web site over
# plain http), the e-banking service it must reach, the hosts check names (the
# e-banking host's personal and enterprise entry points; the hosts check uses
# their bare host name), and the trusted addresses that vardenctl uses when no
# offline configuration gives TrustedIPs. Lists are ';'-separated.
set(VARDEN_SITE_URLS "http://www.varden.test")
set(VARDEN_EBANK_SERVICE_URL "https://ebank.varden.test")
set(VARDEN_HOSTS_CHECK_URLS "https://ebank.varden.test/per;https://ebank.varden.test/ent")
set(VARDEN_TRUSTED_IPS "127.0.0.1")

# Internet Explorer's trusted sites (TrustedSiteUrls), each "https://" and a
# host: the e-banking server by its address (the demo bank answers on the
# loopback address), the e-banking host, the CA's web host.
set(VARDEN_TRUSTED_SITE_URL_0 "https://127.0.0.1")
set(VARDEN_TRUSTED_SITE_URL_1 "https://${VARDEN_EBANK_HOST}")
set(VARDEN_TRUSTED_SITE_URL_2 "https://${VARDEN_CA_HOST}")

# The certificate-chain document (resource 500): the CA's roots and
# intermediate certificates that the program installs, PEM files in the
# order they go into the chain bundle. Self-issued certificates become root
# entries of the machine's Root store.
set(VARDEN_CERT_CHAIN_CERTS "${VARDEN_PKI_DIR}/root.pem;${VARDEN_PKI_DIR}/bank-ca.pem")

# The bank's password-service certificate (PEM): the password control seals
# the typed trade password to its key; it travels inside the control's DLL.
set(VARDEN_PASSWORD_CERT "${VARDEN_PKI_DIR}/password.pem")
