// The configuration-file cipher against fixed vectors, the OpenSSL command
// line and the limits of the Windows reader.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "TestSupport.h"
#include "common/OpenSslPtr.h"
#include "publish/ConfigCipher.h"

namespace {

using namespace varden::publish;
using namespace varden::testing;
using Reason = CipherError::Reason;

// The default key text as the Windows reader builds its key.
const char* const kDefaultKeyHex = "540058006c0047005900570074006c005300320056003500";

// The key every default-key test uses, derived from the library's default key text.
ConfigKey DefaultKey() { return DeriveConfigKey(kDefaultConfigKeyText); }

// Copies the key into Bytes so it can be compared with FromHex output.
Bytes KeyBytes(const ConfigKey& key) { return Bytes(key.begin(), key.end()); }

// Expects `call` to throw a CipherError for `reason`.
template <class Call>
void ExpectCipherError(Reason reason, Call call)
{
    // call must throw CipherError. The reasons are compared as ints so that a mismatch prints
    // readable numbers; any other exception escapes and fails the test.
    try {
        call();
        ADD_FAILURE() << "no CipherError thrown";
    } catch (const CipherError& error) {
        EXPECT_EQ(static_cast<int>(reason), static_cast<int>(error.reason())) << error.what();
    }
}

// A key text paired with the hex of the 24 key bytes expected from it.
struct KeyCase {
    const char* text;
    const char* hex;
};

// Twelve UTF-16 code units at two bytes each, low byte first, give 24 bytes: the three 8-byte DES
// keys of DES-EDE3.
TEST(DeriveConfigKey, TakesFirstTwelveCharactersAsUtf16Le)
{
    const KeyCase cases[] = {
        {"TXlGYWtlS2V5Rm9yQ29uZmln", kDefaultKeyHex},
        {"TXlGYWtlS2V5", kDefaultKeyHex},                 // exactly twelve
        {"TXlGYWtlS2V5-anything-else", kDefaultKeyHex},  // the rest takes no part
        {"Schl\xC3\xBCssel-Text!", "5300630068006c00fc007300730065006c002d0054006500"},
        // U+1F600 is a surrogate pair: two of the twelve code units.
        {"\xF0\x9F\x98\x80" "abcdefghij", "3dd800de6100620063006400650066006700680069006a00"},
    };
    // Each text must derive exactly the bytes given in hex, which is 48 hex digits (24 bytes) per
    // case.
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FromHex(c.hex), KeyBytes(DeriveConfigKey(c.text)));
    }
}

// The count is of characters, not bytes: the third case is twelve bytes but only three characters
// and is refused. Invalid, truncated, overlong or surrogate UTF-8 is refused as well.
TEST(DeriveConfigKey, RefusesShortOrMalformedText)
{
    const char* const cases[] = {
        "",
        "TXlGYWtlS2V",                      // eleven characters
        "\xC3\xBC\xC3\xBC\xC3\xBC",         // twelve bytes, three characters
        "TXlGYWtlS2V5\xFF",                 // not UTF-8
        "TXlGYWtlS2V5\xC3",                 // truncated sequence
        "\xC0\xAF" "TXlGYWtlS2V5",          // overlong '/'
        "\xED\xA0\x80" "TXlGYWtlS2V5",      // an encoded surrogate
    };
    for (const char* text : cases) {
        // PrintToString escapes the raw bytes so the trace shows which case failed.
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        ExpectCipherError(Reason::BadKeyText, [&] { DeriveConfigKey(text); });
    }
}

TEST(ConfigCipher, KnownVectorHelloWorld)
{
    const Bytes plain = ToBytes("Hello, world!");
    // Made with: openssl enc -des-ede3-cbc -K <default key> -iv 0000000000000000
    const Bytes expected = FromHex("e7625d9dcaa0826e64da24f051dcd7ac");

    // 13 bytes pad up to 16, so the cipher text is two blocks.
    const Bytes cipherText = EncryptConfig(plain, DefaultKey());
    EXPECT_EQ(16u, cipherText.size());
    EXPECT_EQ(expected, cipherText);
    EXPECT_EQ(plain, DecryptConfig(expected, DefaultKey()));
}

TEST(ConfigCipher, RoundTripPadsToTheNextWholeBlock)
{
    // Sizes on both sides of a block boundary, plus the largest plain text accepted
    // (kConfigCipherLimit - 1).
    const std::size_t sizes[] = {0, 1, 7, 8, 9, 13, 4096, kConfigCipherLimit - 9, kConfigCipherLimit - 1};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes plain = PatternBytes(size, static_cast<std::uint32_t>(size));
        const Bytes cipherText = EncryptConfig(plain, DefaultKey());
        // Padding always adds 1 to 8 bytes: 0 → 8, 7 → 8, 8 → 16, 13 → 16. Since limit - 1 must
        // encipher to exactly kConfigCipherLimit (checked below), the limit is a multiple of 8.
        EXPECT_EQ((size / 8 + 1) * 8, cipherText.size());
        EXPECT_EQ(plain, DecryptConfig(cipherText, DefaultKey()));
    }
}

TEST(ConfigCipher, OnlyTheFirstTwelveKeyCharactersMatter)
{
    const Bytes plain = PatternBytes(100);
    const Bytes base = EncryptConfig(plain, DeriveConfigKey("ABCDEFGHIJKL"));
    // Text after the twelfth character changes nothing.
    EXPECT_EQ(base, EncryptConfig(plain, DeriveConfigKey("ABCDEFGHIJKL and more")));
    // The twelfth character counts. ('M' would not do: DES ignores the low
    // bit of every key byte, and 'L' and 'M' differ only there.)
    EXPECT_NE(base, EncryptConfig(plain, DeriveConfigKey("ABCDEFGHIJKZ")));
    // The default key differs from "ABCDEFGHIJKL", so the same plain text enciphers differently.
    EXPECT_NE(base, EncryptConfig(plain, DefaultKey()));
}

TEST(ConfigCipher, RefusesPlainTextWhoseCipherTextWouldNotFit)
{
    // Limit - 1 bytes of plain text fill the limit exactly. A plain text of limit bytes would need
    // limit + 8, so it is refused before any output is made.
    EXPECT_EQ(kConfigCipherLimit, EncryptConfig(PatternBytes(kConfigCipherLimit - 1), DefaultKey()).size());
    for (std::size_t size : {kConfigCipherLimit, kConfigCipherLimit + 1, kConfigCipherLimit * 3}) {
        SCOPED_TRACE(size);
        ExpectCipherError(Reason::PlainTooLarge, [&] { EncryptConfig(PatternBytes(size), DefaultKey()); });
    }
}

TEST(ConfigCipher, RefusesCipherTextOfWrongSize)
{
    struct SizeCase {
        std::size_t size;
        Reason reason;
    };
    // Limit + 1 is not whole blocks either, yet it reports CipherTooLarge, so the size cap is
    // checked before the block check. Limit + 8 is whole blocks and still too large.
    const SizeCase cases[] = {
        {0, Reason::BadLength},
        {7, Reason::BadLength},
        {13, Reason::BadLength},
        {kConfigCipherLimit - 1, Reason::BadLength},
        {kConfigCipherLimit + 1, Reason::CipherTooLarge},
        {kConfigCipherLimit + 8, Reason::CipherTooLarge},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        ExpectCipherError(c.reason, [&] { DecryptConfig(PatternBytes(c.size), DefaultKey()); });
    }
}

// Enciphers whole blocks without adding padding, to make cipher texts whose
// last block carries the given (broken) padding.
Bytes EncryptWithoutPadding(const Bytes& blocks, const ConfigKey& key)
{
    // A zero IV, matching the "-iv 0000000000000000" used for the command-line reference.
    static const unsigned char iv[8] = {};
    varden::bank::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(1, EVP_EncryptInit_ex2(ctx.get(), EVP_des_ede3_cbc(), key.data(), iv, nullptr));
    // With padding off, the last block is enciphered exactly as given, broken padding included.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The extra 8 bytes give EVP_EncryptFinal_ex room; with padding off it writes nothing, and the
    // resize trims the vector to what was written.
    Bytes out(blocks.size() + 8);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &n1, blocks.data(), static_cast<int>(blocks.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2));
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

TEST(ConfigCipher, RefusesBadPadding)
{
    const char* const lastBlocks[] = {
        "4142434445464700", // pad byte 0
        "4142434445464709", // pad byte larger than a block
        "4142434445010303", // three pad bytes announced, two present
        "0808080808080807", // seven announced, the eighth byte differs
    };
    for (const char* hex : lastBlocks) {
        SCOPED_TRACE(hex);
        // Two data blocks come first, so the block under test is the third of 24 bytes.
        Bytes blocks = PatternBytes(16);
        const Bytes last = FromHex(hex);
        blocks.insert(blocks.end(), last.begin(), last.end());
        const Bytes cipherText = EncryptWithoutPadding(blocks, DefaultKey());
        ASSERT_EQ(24u, cipherText.size());
        ExpectCipherError(Reason::BadPadding, [&] { DecryptConfig(cipherText, DefaultKey()); });
    }
}

TEST(ConfigCipher, FixtureForPaddingIsSound)
{
    // The same helper with valid padding decrypts, so the refusals above come
    // from the padding and nothing else.
    Bytes blocks = ToBytes("Hello, world!");
    // 13 bytes plus three bytes of 3 make 16 bytes with valid padding.
    blocks.insert(blocks.end(), {3, 3, 3});
    EXPECT_EQ(ToBytes("Hello, world!"), DecryptConfig(EncryptWithoutPadding(blocks, DefaultKey()), DefaultKey()));
}

// --- files ---------------------------------------------------------------

TEST(ConfigCipherFile, RoundTripThroughFiles)
{
    TempDir dir;
    const Bytes plain = ToBytes("[Basic]\r\nTheme=2\r\n");
    WriteBytes(dir / "plain.ini", plain);

    // "[Basic]\r\nTheme=2\r\n" is 18 bytes, which pads to 24. Encrypting returns the cipher-text
    // size and decrypting returns the plain-text size.
    EXPECT_EQ(24u, EncryptConfigFile(dir / "plain.ini", dir / "CustomConfig.dat", DefaultKey()));
    EXPECT_EQ(EncryptConfig(plain, DefaultKey()), ReadBytes(dir / "CustomConfig.dat"));
    EXPECT_EQ(plain.size(), DecryptConfigFile(dir / "CustomConfig.dat", dir / "back.ini", DefaultKey()));
    EXPECT_EQ(plain, ReadBytes(dir / "back.ini"));
    // Exactly these three names: nothing temporary is left beside the outputs.
    EXPECT_EQ((std::vector<std::string>{"CustomConfig.dat", "back.ini", "plain.ini"}), ListDir(dir.path()));
}

// encrypt picks EncryptConfigFile or DecryptConfigFile; input is written to the file "in" first.
struct RefusedFileCase {
    const char* name;
    bool encrypt;
    Bytes input;
    Reason reason;
};

std::vector<RefusedFileCase> RefusedFileCases()
{
    Bytes badPadding = EncryptConfig(ToBytes("Theme=2"), DefaultKey());
    // Flipping the last cipher byte turns the whole last block into different plain text; with
    // this fixed key and text, that block fails the padding check.
    badPadding.back() ^= 0xFF;
    // 40 bytes encipher to 48, the last block being only padding. Dropping it leaves 40 bytes
    // whose last block decrypts to pattern data, which is not valid padding.
    Bytes damagedEarlier = EncryptConfig(PatternBytes(40), DefaultKey());
    damagedEarlier.resize(damagedEarlier.size() - 8); // a truncated file ends in a data block
    return {
        {"plain at the limit", true, PatternBytes(kConfigCipherLimit), Reason::PlainTooLarge},
        {"cipher text over the limit", false, PatternBytes(kConfigCipherLimit + 8), Reason::CipherTooLarge},
        {"cipher text not whole blocks", false, PatternBytes(21), Reason::BadLength},
        {"empty cipher text", false, {}, Reason::BadLength},
        {"last byte flipped", false, badPadding, Reason::BadPadding},
        {"truncated cipher text", false, damagedEarlier, Reason::BadPadding},
    };
}

TEST(ConfigCipherFile, RefusalLeavesNoOutputAndNoTemporaryFile)
{
    // Each case runs in a fresh directory, so any leftover file would show up in the listing.
    for (const RefusedFileCase& c : RefusedFileCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteBytes(dir / "in", c.input);
        auto run = [&] {
            if (c.encrypt)
                EncryptConfigFile(dir / "in", dir / "out", DefaultKey());
            else
                DecryptConfigFile(dir / "in", dir / "out", DefaultKey());
        };
        ExpectCipherError(c.reason, run);
        // Only the input remains: no "out" and no temporary file.
        EXPECT_EQ(std::vector<std::string>{"in"}, ListDir(dir.path()));
    }
}

TEST(ConfigCipherFile, RefusalKeepsThePreviousOutput)
{
    TempDir dir;
    const Bytes previous = EncryptConfig(ToBytes("Theme=1"), DefaultKey());
    WriteBytes(dir / "CustomConfig.dat", previous);
    WriteBytes(dir / "too-big.ini", PatternBytes(kConfigCipherLimit));

    // The refused encryption must leave the existing CustomConfig.dat byte for byte as it was.
    ExpectCipherError(Reason::PlainTooLarge,
                      [&] { EncryptConfigFile(dir / "too-big.ini", dir / "CustomConfig.dat", DefaultKey()); });
    EXPECT_EQ(previous, ReadBytes(dir / "CustomConfig.dat"));
}

TEST(ConfigCipherFile, FailedRenameRemovesTheTemporaryFile)
{
    TempDir dir;
    WriteBytes(dir / "plain.ini", ToBytes("Theme=2"));
    // The output path is a non-empty directory, so the final rename onto it cannot succeed and
    // EncryptConfigFile throws.
    std::filesystem::create_directory(dir / "out");          // a folder cannot be replaced by a file
    std::filesystem::create_directory(dir / "out" / "keep"); // and it is not empty
    EXPECT_THROW(EncryptConfigFile(dir / "plain.ini", dir / "out", DefaultKey()), std::runtime_error);
    // The temporary file is gone, and the directory with its content survives.
    EXPECT_EQ((std::vector<std::string>{"out", "plain.ini"}), ListDir(dir.path()));
    EXPECT_EQ(std::vector<std::string>{"keep"}, ListDir(dir / "out"));
}

TEST(ConfigCipherFile, MissingInputIsAnErrorNamingTheFile)
{
    TempDir dir;
    try {
        DecryptConfigFile(dir / "absent.dat", dir / "out", DefaultKey());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string::npos, std::string(error.what()).find("absent.dat")) << error.what();
    }
    // The missing-input error creates nothing in the directory, not even the output.
    EXPECT_TRUE(ListDir(dir.path()).empty());
}

// --- the OpenSSL command line as an independent reference ----------------

class OpensslCli : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp fails the test and skips its body, so a build without the command
    // line reports the reason instead of passing.
    void SetUp() override
    {
        // scripts/setup installs it; a build configured without it cannot
        // make the comparison and says so.
        ASSERT_FALSE(std::string(VARDEN_OPENSSL_CLI).empty())
            << "no openssl command line at configure time: install openssl (scripts/setup) and configure again";
    }

    // Runs `openssl enc` over `input` with the raw key, returns its output.
    Bytes Enc(bool encrypt, const Bytes& input, const std::string& keyHex)
    {
        // Each call reuses the same input and output paths, overwriting what the previous call
        // wrote.
        WriteBytes(dir_ / "cli-in", input);
        std::vector<std::string> args = {"enc", "-des-ede3-cbc", "-K", keyHex, "-iv", "0000000000000000",
                                         "-in", (dir_ / "cli-in").string(), "-out", (dir_ / "cli-out").string()};
        // "-d" goes right after "enc" and switches openssl enc to decryption with the same key and
        // IV.
        if (!encrypt)
            args.insert(args.begin() + 1, "-d");
        const ProcessResult result = RunProcess(VARDEN_OPENSSL_CLI, args);
        EXPECT_EQ(0, result.exitCode) << result.err;
        // Returns whatever the output file holds; a failing run has already been flagged by the
        // exit-code check.
        return ReadBytes(dir_ / "cli-out");
    }

    TempDir dir_;
};

// Three-way agreement for each key and size: the command line and EncryptConfig produce the same
// cipher text, DecryptConfig reads the command line's output, and the command line reads
// EncryptConfig's.
TEST_F(OpensslCli, AgreesInBothDirections)
{
    const KeyCase keys[] = {
        {"TXlGYWtlS2V5Rm9yQ29uZmln", kDefaultKeyHex},
        {"Another key text", "41006e006f00740068006500720020006b00650079002000"},
        {"Schl\xC3\xBCssel-Text!", "5300630068006c00fc007300730065006c002d0054006500"},
    };
    const std::size_t sizes[] = {0, 1, 8, 13, 1000, kConfigCipherLimit - 1};
    for (const KeyCase& key : keys) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(key.text) + " / " + std::to_string(size));
            const ConfigKey ours = DeriveConfigKey(key.text);
            // The seed depends on the size, so each case enciphers a different pattern.
            const Bytes plain = PatternBytes(size, static_cast<std::uint32_t>(size + 7));
            const Bytes theirs = Enc(true, plain, key.hex);
            EXPECT_EQ(theirs, EncryptConfig(plain, ours));
            EXPECT_EQ(plain, DecryptConfig(theirs, ours));
            EXPECT_EQ(plain, Enc(false, EncryptConfig(plain, ours), key.hex));
        }
    }
}

} // namespace
