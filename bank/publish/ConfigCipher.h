// The configuration-file cipher: triple DES (EDE3) in CBC mode with PKCS#5
// padding and an all-zero IV. The key is the first 24 bytes of the key text
// in UTF-16LE, which is how the Windows reader builds it. A file is enciphered
// as one message, and the reader holds at most 20480 bytes of cipher text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/FileIo.h"

namespace varden::publish {

using bank::Bytes;

// Size of the Windows reader's buffer; no cipher text may be longer.
inline constexpr std::size_t kConfigCipherLimit = 20480;
inline constexpr std::size_t kConfigBlockSize = 8;
inline constexpr std::size_t kConfigKeySize = 24;
// Key text of the test profile; a release deployment supplies its own.
inline constexpr std::string_view kDefaultConfigKeyText = "TXlGYWtlS2V5Rm9yQ29uZmln";

using ConfigKey = std::array<std::uint8_t, kConfigKeySize>;

class CipherError : public std::runtime_error {
public:
    enum class Reason {
        BadKeyText,     // not UTF-8, or too short to give 24 key bytes
        PlainTooLarge,  // the cipher text would not fit the reader's buffer
        CipherTooLarge, // larger than the reader's buffer
        BadLength,      // empty or not whole blocks
        BadPadding,     // wrong key or damaged file
    };
    CipherError(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// The 24 key bytes for `keyText` (UTF-8): its first 12 UTF-16 code units,
// little-endian.
ConfigKey DeriveConfigKey(std::string_view keyText);

Bytes EncryptConfig(std::span<const std::uint8_t> plain, const ConfigKey& key);
Bytes DecryptConfig(std::span<const std::uint8_t> cipherText, const ConfigKey& key);

// File forms: the output is written beside `out` and renamed into place, so
// a refused or failed run leaves `out` as it was. They return the number of
// bytes written.
std::size_t EncryptConfigFile(const std::filesystem::path& plainPath, const std::filesystem::path& out,
                              const ConfigKey& key);
std::size_t DecryptConfigFile(const std::filesystem::path& cipherPath, const std::filesystem::path& out,
                              const ConfigKey& key);

} // namespace varden::publish
