// The configuration-file cipher: fixed vectors made with OpenSSL, the size
// limits of the working buffer, the failure steps, and the rule that a
// failure never damages the file that was to be replaced.
#include "ConfigFixtures.h"

#include "core/ConfigCipher.h"

#include <gtest/gtest.h>

namespace {

// Made with:
//   printf 'Hello, Varden' | openssl enc -des-ede3-cbc -iv 0000000000000000
//       -K 540058006c0047005900570074006c005300320056003500
// (the key is the first twelve characters of the key text in UTF-16LE).
const char kKnownPlain[] = "Hello, Varden";
// Sixteen bytes: the thirteen plain bytes padded up to two eight-byte blocks.
const char kKnownCipherHex[] = "71bbca93a7bd881bf9c29da30c96c51c";
// The same text under a different key: does not decipher with ours.
const char kForeignKeyCipherHex[] = "36ed88f08babfd5c1573749605090dec";

// The 0x8007 prefix marks Win32 error codes wrapped as HRESULTs; kBadData carries a different
// facility.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kFileTooLarge = static_cast<HRESULT>(0x800700DF);
constexpr HRESULT kMoreData = static_cast<HRESULT>(0x800700EA);
constexpr HRESULT kBadData = static_cast<HRESULT>(0x80090005);

using Folder = std::vector<std::wstring>;

}  // namespace

TEST(EncryptConfigFile, ThirteenBytesGiveTheSixteenThatOpenSslMakes)
{
    TempDir dir;
    dir.WriteBytes(L"plain.txt", kKnownPlain);
    // Plain and cipher files sit in the same folder here, so the listing below also proves no
    // temporary is left beside them.
    ASSERT_EQ(S_OK, EncryptConfigFile(dir.File(L"plain.txt").c_str(), dir.File(L"cipher.dat").c_str()));
    // A byte-for-byte match with the fixed vector means key, chaining and padding all agree with
    // the command above.
    EXPECT_EQ(BytesFromHex(kKnownCipherHex), dir.ReadBytes(L"cipher.dat"));
    EXPECT_EQ((Folder{L"cipher.dat", L"plain.txt"}), ListFolder(dir.Path()));
}

TEST(DecryptConfigFile, OpenSslCipherTextGivesBackExactlyTheThirteenBytes)
{
    TempDir dir;
    dir.WriteBytes(L"cipher.dat", BytesFromHex(kKnownCipherHex));
    // A longer plain file from before is replaced, not overwritten in part.
    dir.WriteBytes(L"plain.txt", std::string(100, 'x'));
    // If the stale file were overwritten in place, 87 trailing 'x' bytes (100 minus 13) would
    // remain and the comparison below would fail.
    ASSERT_EQ(S_OK, DecryptConfigFile(dir.File(L"cipher.dat").c_str(), dir.File(L"plain.txt").c_str()));
    EXPECT_EQ(std::string(kKnownPlain), dir.ReadBytes(L"plain.txt"));
    EXPECT_EQ((Folder{L"cipher.dat", L"plain.txt"}), ListFolder(dir.Path()));
}

TEST(ConfigCipher, RoundTripsEverySizeTheBufferHolds)
{
    // Cipher text is the plain length rounded up to the next multiple of
    // eight (a whole block of padding when it already is one); 20479 bytes
    // is the largest plain text whose cipher text fits the 20480-byte buffer.
    const size_t sizes[] = {0, 1, 7, 8, 13, 4096, 20472, 20479};
    for (size_t cbPlain : sizes) {
        // Labels any failure with the size being tried.
        SCOPED_TRACE(cbPlain);
        TempDir dir;
        const std::string plain = PatternBytes(cbPlain);
        dir.WriteBytes(L"in.txt", plain);
        ASSERT_EQ(S_OK, EncryptConfigFile(dir.File(L"in.txt").c_str(), dir.File(L"cipher.dat").c_str()));
        // (cbPlain/8+1)*8: 0 and 7 give 8, 8 and 13 give 16, 20472 and 20479 both give 20480.
        EXPECT_EQ((cbPlain / 8 + 1) * 8, dir.ReadBytes(L"cipher.dat").size());
        ASSERT_EQ(S_OK, DecryptConfigFile(dir.File(L"cipher.dat").c_str(), dir.File(L"out.txt").c_str()));
        EXPECT_EQ(plain, dir.ReadBytes(L"out.txt"));
        EXPECT_EQ((Folder{L"cipher.dat", L"in.txt", L"out.txt"}), ListFolder(dir.Path()));
    }
}

TEST(EncryptConfigFile, PlainTextOfExactlyTheBufferSizeFailsAtTheCipherAndKeepsTheOldFile)
{
    TempDir dir;
    TraceCapture capture;
    // 20480 plain bytes would need (20480/8+1)*8 = 20488 cipher bytes, one block past the buffer,
    // so the failure comes from the cipher call itself, as the expected step text shows, not from
    // a size check.
    dir.WriteBytes(L"plain.txt", PatternBytes(20480));
    // An earlier valid cipher file that the failed call must leave byte for byte.
    dir.WriteBytes(L"cipher.dat", BytesFromHex(kKnownCipherHex));

    EXPECT_EQ(kMoreData, EncryptConfigFile(dir.File(L"plain.txt").c_str(), dir.File(L"cipher.dat").c_str()));
    ExpectStepLine(capture, L"EncryptConfigFile - Crypt configfile [Reason:bResult == FALSE]", kMoreData);
    EXPECT_EQ(BytesFromHex(kKnownCipherHex), dir.ReadBytes(L"cipher.dat"));
    EXPECT_EQ((Folder{L"cipher.dat", L"plain.txt"}), ListFolder(dir.Path()));
}

// One oversize input: the function under test, the input length and the step text it must trace.
struct OversizeCase {
    const char* name;
    HRESULT (*call)(LPCWSTR, LPCWSTR);
    size_t cbInput;
    const wchar_t* step;
};

TEST(ConfigCipher, InputAboveTheBufferIsRefusedAndTheTargetKept)
{
    // 20481 is one byte past the buffer in both directions; 20488 is a whole number of blocks yet
    // is still refused. The encrypt and decrypt step texts differ in spacing around '>' and are
    // matched as written.
    const OversizeCase cases[] = {
        {"encrypt 20481", EncryptConfigFile, 20481,
         L"EncryptConfigFile - File changed [Reason:nEncryptedDataLen > MAXFILESIZE]"},
        {"encrypt 65536", EncryptConfigFile, 65536,
         L"EncryptConfigFile - File changed [Reason:nEncryptedDataLen > MAXFILESIZE]"},
        {"decrypt 20481", DecryptConfigFile, 20481,
         L"DecryptConfigFile - File changed [Reason:nEncryptedDataLen>MAXFILESIZE]"},
        {"decrypt 20488", DecryptConfigFile, 20488,
         L"DecryptConfigFile - File changed [Reason:nEncryptedDataLen>MAXFILESIZE]"},
    };
    for (const OversizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TraceCapture capture;
        dir.WriteBytes(L"input", PatternBytes(c.cbInput));
        dir.WriteBytes(L"target", "the previous file");
        // Both functions share one signature, so the case table can hold either.
        EXPECT_EQ(kFileTooLarge, c.call(dir.File(L"input").c_str(), dir.File(L"target").c_str()));
        ExpectStepLine(capture, c.step, kFileTooLarge);
        EXPECT_EQ("the previous file", dir.ReadBytes(L"target"));
        EXPECT_EQ((Folder{L"input", L"target"}), ListFolder(dir.Path()));
    }
}

TEST(ConfigCipher, LargestCipherFileDeciphers)
{
    TempDir dir;
    // 20472 is a multiple of eight, so a full padding block brings the cipher text to exactly the
    // 20480-byte limit, the case just below the oversize refusals.
    const std::string plain = PatternBytes(20472);
    dir.WriteBytes(L"in.txt", plain);
    ASSERT_EQ(S_OK, EncryptConfigFile(dir.File(L"in.txt").c_str(), dir.File(L"cipher.dat").c_str()));
    ASSERT_EQ(20480u, dir.ReadBytes(L"cipher.dat").size());
    ASSERT_EQ(S_OK, DecryptConfigFile(dir.File(L"cipher.dat").c_str(), dir.File(L"out.txt").c_str()));
    EXPECT_EQ(plain, dir.ReadBytes(L"out.txt"));
}

TEST(ConfigCipher, MissingSourceFailsAtCreateFileWithoutCreatingTheTarget)
{
    const struct {
        const char* name;
        HRESULT (*call)(LPCWSTR, LPCWSTR);
        const wchar_t* step;
    } cases[] = {
        {"encrypt", EncryptConfigFile, L"EncryptConfigFile - CreateFile [Reason:hSourceFile == INVALID_HANDLE_VALUE]"},
        {"decrypt", DecryptConfigFile, L"DecryptConfigFile - CreateFile [Reason:hEncryptFile == INVALID_HANDLE_VALUE]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TraceCapture capture;
        // The source is absent; an empty listing shows the target is never created when the first
        // open fails.
        EXPECT_EQ(kFileNotFound, c.call(dir.File(L"missing").c_str(), dir.File(L"target").c_str()));
        ExpectStepLine(capture, c.step, kFileNotFound);
        EXPECT_EQ(Folder{}, ListFolder(dir.Path()));
    }
}

TEST(DecryptConfigFile, CipherTextThatDoesNotDecipherFailsAndKeepsThePlainFile)
{
    // Each cipher text must fail at the decrypt step with bad data: the wrong key, 13 bytes (not a
    // multiple of eight), one block of a two-block text, and no bytes at all.
    const std::string known = BytesFromHex(kKnownCipherHex);
    const struct {
        const char* name;
        std::string cipher;
    } cases[] = {
        {"foreign key", BytesFromHex(kForeignKeyCipherHex)},
        {"cut short", known.substr(0, 13)},
        {"first block only", known.substr(0, 8)},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TraceCapture capture;
        dir.WriteBytes(L"cipher.dat", c.cipher);
        dir.WriteBytes(L"plain.txt", "the previous plain text");
        const HRESULT hr = DecryptConfigFile(dir.File(L"cipher.dat").c_str(), dir.File(L"plain.txt").c_str());
        EXPECT_EQ(kBadData, hr);
        // Only the step prefix is matched, and the expected code is the call's own result, so this
        // checks just that the failure was traced at this step.
        ExpectStepLine(capture, L"DecryptConfigFile - Crypt configfile", hr);
        EXPECT_EQ("the previous plain text", dir.ReadBytes(L"plain.txt"));
        EXPECT_EQ((Folder{L"cipher.dat", L"plain.txt"}), ListFolder(dir.Path()));
    }
}

TEST(EncryptConfigFile, ReplacesAReadOnlyTarget)
{
    TempDir dir;
    dir.WriteBytes(L"plain.txt", kKnownPlain);
    dir.WriteBytes(L"cipher.dat", "old");
    // Read-only must not stop the replacement; the check below expects the new cipher text.
    ASSERT_TRUE(SetFileAttributesW(dir.File(L"cipher.dat").c_str(), FILE_ATTRIBUTE_READONLY));

    ASSERT_EQ(S_OK, EncryptConfigFile(dir.File(L"plain.txt").c_str(), dir.File(L"cipher.dat").c_str()));
    EXPECT_EQ(BytesFromHex(kKnownCipherHex), dir.ReadBytes(L"cipher.dat"));
    EXPECT_EQ((Folder{L"cipher.dat", L"plain.txt"}), ListFolder(dir.Path()));
}

TEST(EncryptConfigFile, TargetHeldOpenIsKeptWhole)
{
    // A target that cannot be replaced (here: open without sharing) fails
    // the call at the replace step; the old content and no temporary remain.
    TempDir dir;
    dir.WriteBytes(L"plain.txt", kKnownPlain);
    dir.WriteBytes(L"cipher.dat", "old");
    // Share mode 0 refuses any other open of the file, including the one needed to replace it,
    // while hHeld stays open.
    HANDLE hHeld = CreateFileW(dir.File(L"cipher.dat").c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);

    TraceCapture capture;
    const HRESULT hr = EncryptConfigFile(dir.File(L"plain.txt").c_str(), dir.File(L"cipher.dat").c_str());
    // Closed before the checks so the reads below can open the file.
    CloseHandle(hHeld);
    // Any failing HRESULT passes; the exact code comes from the replace step and is matched
    // against the trace next.
    EXPECT_LT(hr, 0);
    ExpectStepLine(capture, L"EncryptConfigFile - MoveFileEx", hr);
    EXPECT_EQ("old", dir.ReadBytes(L"cipher.dat"));
    EXPECT_EQ((Folder{L"cipher.dat", L"plain.txt"}), ListFolder(dir.Path()));
}
