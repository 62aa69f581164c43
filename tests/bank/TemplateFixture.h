// Shared pieces of the template tests: a sample template that follows the
// program's schema, an independent reading of the signed span and of the
// Signature text, and OpenSSL's CMS verification as the reference verifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <openssl/cms.h>

#include "TestSupport.h"
#include "common/OpenSslPtr.h"

namespace varden::testing {

using CmsPtr = std::unique_ptr<CMS_ContentInfo, bank::OpenSslDeleter<CMS_ContentInfo_free>>;

// A template with a declaration, root "Configuration" (name, version) and
// Components, Signature (empty, self-closing) and ClientMinVersion. Inside
// Components it mixes LF and CRLF line ends, tabs and non-ASCII text, so any
// normalisation of the signed bytes shows.
std::string SampleTemplate();

// The bytes from the last "<components>" to the end of the last
// "</components>" (ASCII case ignored); nullopt when either is missing.
std::optional<std::string> SpanOf(const std::string& text);

// The text between the last "<signature>" and the last "</signature>".
std::optional<std::string> SignatureTextOf(const std::string& text);

Bytes Base64Decode(const std::string& text);

CmsPtr ParseCms(const Bytes& der);

// CMS_verify of the detached message over `content`, trusting only the
// certificates of `anchorPem`; the signer comes from the message. Returns
// true when it verifies. `noCheckTime` skips the validity dates.
bool VerifyDetached(const Bytes& der, const std::string& content, const std::filesystem::path& anchorPem,
                    bool noCheckTime = false);

// Short names of the signed attributes of the message's only signer, in
// message order (empty when it has none).
std::vector<std::string> SignedAttributeNames(CMS_ContentInfo* cms);

// Replaces every "\n" that is not already preceded by "\r" with "\r\n".
std::string ToCrlf(const std::string& text);

std::string Xor(const std::string& text, unsigned char keyByte);

} // namespace varden::testing
