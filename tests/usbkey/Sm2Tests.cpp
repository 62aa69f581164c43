// SM3 and SM2 of the soft key: the arithmetic against published vectors and
// values OpenSSL computed (its keys, points and a signature), then the
// provider's SM2 keys and SM3 hashes through CryptoAPI.

#include "usbkey/csp/Sm2Curve.h"
#include "usbkey/csp/Sm3.h"
#include "usbkey/store/KeyStore.h"
#include "platform/WinDecl.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

using namespace softkeycsp;

namespace {

// Parses hex two digits at a time with stoul in base 16 until the terminator, for example "0a1b"
// gives {0x0a, 0x1b}.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(text + i, 2), nullptr, 16)));
    }
    return bytes;
}

// Lowercase hex with the high nibble first, so 0xa5 becomes "a5".
std::string ToHex(const uint8_t* pb, size_t cb)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < cb; ++i) {
        text += digits[pb[i] >> 4];
        text += digits[pb[i] & 15];
    }
    return text;
}

// Prints a field element as the 32 bytes ToBytes writes, so the results compare directly with
// 64-digit strings.
std::string ToHex(const sm2::U256& a)
{
    uint8_t be[32];
    sm2::ToBytes(a, be);
    return ToHex(be, 32);
}

// Every string passed here is 64 hex digits, giving the 32 bytes FromBytes reads.
sm2::U256 Num(const char* hex)
{
    const std::vector<uint8_t> bytes = Hex(hex);
    return sm2::FromBytes(bytes.data());
}

// Formats a point as "04" followed by x and y, 130 digits, the same form as the 65-byte public
// keys PublicFromPrivate writes.
std::string PointHex(const sm2::Point& p)
{
    return "04" + ToHex(p.x) + ToHex(p.y);
}

// Random source handed to sm2::Sign. It fills the buffer with the low byte of each rand() call and
// always reports success; a failing source is tested separately with a lambda.
bool TestRandom(uint8_t* pb, size_t cb)
{
    for (size_t i = 0; i < cb; ++i) {
        pb[i] = static_cast<uint8_t>(rand());
    }
    return true;
}

TEST(Sm3, PublishedExamples)
{
    uint8_t digest[SM3_DIGEST_SIZE];
    // SM3 of "abc" and of "abcd" repeated 16 times (one 64-byte block), compared with their
    // published digests.
    Sm3Digest(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
    EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", ToHex(digest, 32));
    std::string block;
    for (int i = 0; i < 16; ++i) {
        block += "abcd";
    }
    Sm3Digest(reinterpret_cast<const uint8_t*>(block.data()), block.size(), digest);
    EXPECT_EQ("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732", ToHex(digest, 32));

    // Fed in pieces that straddle the block boundary: the same digest.
    Sm3 sm3;
    // Feeding 3, then 60, then 1 bytes leaves a partial block buffered across two calls before the
    // last byte completes the 64-byte block, so Update must carry leftover bytes correctly.
    sm3.Update(reinterpret_cast<const uint8_t*>(block.data()), 3);
    sm3.Update(reinterpret_cast<const uint8_t*>(block.data()) + 3, 60);
    sm3.Update(reinterpret_cast<const uint8_t*>(block.data()) + 63, 1);
    uint8_t pieces[SM3_DIGEST_SIZE];
    sm3.Final(pieces);
    EXPECT_EQ(ToHex(digest, 32), ToHex(pieces, 32));
}

const char kGx[] = "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7";
const char kGy[] = "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0";

TEST(Sm2Field, OperationsModuloPAndN)
{
    const sm2::U256 gx = Num(kGx), gy = Num(kGy);
    const sm2::Modulus& p = sm2::FieldP();
    const sm2::Modulus& n = sm2::OrderN();
    // Expected values were computed outside this code; p is used for the first four operations and
    // the order n for the inverse at 397.
    EXPECT_EQ("edd7e745bdc4630ccfa1da1057033a525346dbf202f082f3c431349991ace76a", ToHex(sm2::ModMul(gx, gy, p)));
    EXPECT_EQ("053b878fb82e213c17e554b9a574b7bd31775222704b7fd9c7d6f8441026cd80", ToHex(sm2::ModInv(gx, p)));
    EXPECT_EQ("eefbe4cf140ff8b5b956d329d5a2eae8608c933cb89053217439786e54866567", ToHex(sm2::ModAdd(gx, gy, p)));
    EXPECT_EQ("768d77882a23097d05db3562fed0a840bf3984422c3bc4a26e7b12a412128426", ToHex(sm2::ModSub(gx, gy, p)));
    EXPECT_EQ("96340ec8b80f44e9b345a706bdb5c9e3ab8a6474a5cb4e0d4645dbaecf1cf03d", ToHex(sm2::ModInv(gx, n)));
    // p - 1 squared is 1; a value times its inverse is 1.
    const char kOne[] = "0000000000000000000000000000000000000000000000000000000000000001";
    const sm2::U256 zero = Num("0000000000000000000000000000000000000000000000000000000000000000");
    // 0 - 1 wraps to p - 1, so the string checked next pins the value of p itself.
    const sm2::U256 minusOne = sm2::ModSub(zero, Num(kOne), p);
    EXPECT_EQ("fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffe", ToHex(minusOne));
    // Since p - 1 is -1 mod p, its square must be exactly 1.
    EXPECT_EQ(kOne, ToHex(sm2::ModMul(minusOne, minusOne, p)));
    // Checks the inverse modulo n by multiplying it back to 1.
    EXPECT_EQ(kOne, ToHex(sm2::ModMul(gy, sm2::ModInv(gy, n), n)));
}

TEST(Sm2Points, AgreeWithOpenSsl)
{
    const sm2::Point& g = sm2::Generator();
    EXPECT_TRUE(sm2::IsOnCurve(g));
    // Public keys OpenSSL derived for d = 2, 3 and n - 2.
    const char k2G[] = "0456cefd60d7c87c000d58ef57fa73ba4d9c0dfa08c08a7331495c2e1da3f2bd5231b7e7e6cc8189f668535ce0f8eaf1bd6de84c182f6c8e716f780d3a970a23c3";
    const char k3G[] = "04a97f7cd4b3c993b4be2daa8cdb41e24ca13f6bd945302244e26918f1d0509ebf530b5dd88c688ef5ccc5cec08a72150f7c400ee5cd045292aaacdd037458f6e6";
    const char kMinus2G[] = "0456cefd60d7c87c000d58ef57fa73ba4d9c0dfa08c08a7331495c2e1da3f2bd52ce481818337e760997aca31f07150e429217b3e6d093718f9087f2c568f5dc3c";
    // Double and Add(g, g) must agree, so Add has to detect equal inputs rather than use the
    // general chord formula.
    EXPECT_EQ(k2G, PointHex(sm2::Double(g)));
    EXPECT_EQ(k2G, PointHex(sm2::Add(g, g)));
    EXPECT_EQ(k3G, PointHex(sm2::Add(sm2::Double(g), g)));
    EXPECT_EQ(k3G, PointHex(sm2::Multiply(Num("0000000000000000000000000000000000000000000000000000000000000003"), g)));
    // kMinus2G shares its x half with k2G and differs only in y, as a point and its negative do.
    EXPECT_EQ(kMinus2G,
              PointHex(sm2::Multiply(Num("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121"), g)));
    // P + (-P) and n G are the point at infinity; adding it changes nothing.
    const sm2::Point inf = sm2::Add(sm2::Double(g), sm2::Multiply(Num("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121"), g));
    EXPECT_TRUE(inf.infinity);
    // OrderN().m is n itself, and n times the generator must be the point at infinity.
    EXPECT_TRUE(sm2::Multiply(sm2::OrderN().m, g).infinity);
    // Infinity acts as the identity when added to another point.
    EXPECT_EQ(k3G, PointHex(sm2::Add(inf, sm2::Multiply(Num("0000000000000000000000000000000000000000000000000000000000000003"), g))));

    // Key pairs OpenSSL generated.
    struct KeyCase {
        const char* d;
        const char* pub;
    };
    const KeyCase keys[] = {
        {"1bca86b11a207948d75b66328fdaf60d0e59834e0c6f593cb7cdde86ef1e14bb",
         "045b528cb6031ab4923d198ca931b0f5e51ee796fc85373c64d2af72609336c4326a48b2841a92991bfb9af9f45e533e707ad58581bb10e6a63ca9d2be90b527b0"},
        {"37da499cba6eef45bf5201aa171ba094eb9194718588716ca6087b1668fe8e06",
         "04f2f85b440690bf1c46f6c8677ce91bcfb81e6aac2666902150f571f566d82581416108a9505046c6eee9ddb51d896491989dc6a1565c800241b8e4015dd35489"},
    };
    for (const KeyCase& k : keys) {
        uint8_t pub[65];
        // Each private key must yield exactly OpenSSL's 65-byte uncompressed public point.
        ASSERT_TRUE(sm2::PublicFromPrivate(Hex(k.d).data(), pub));
        EXPECT_EQ(k.pub, ToHex(pub, 65));
    }
    // Outside [1, n-2] no key.
    uint8_t pub[65];
    EXPECT_FALSE(sm2::PublicFromPrivate(Hex("0000000000000000000000000000000000000000000000000000000000000000").data(), pub));
    // This scalar is one more than the n - 2 used above, so it lies just past the accepted range.
    EXPECT_FALSE(sm2::PublicFromPrivate(Hex("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122").data(), pub));
    // A point off the curve is no public key.
    std::vector<uint8_t> off = Hex(keys[0].pub);
    // Flipping the lowest bit of the last y byte moves the point off the curve, and parsing must
    // reject it.
    off[64] ^= 1;
    sm2::Point point;
    EXPECT_FALSE(sm2::ParsePublicPoint(off.data(), point));
}

// SM3 of Z || message, as a signer with that public key hashes.
std::vector<uint8_t> SignedDigest(const uint8_t pub[65], const std::string& message)
{
    uint8_t z[32];
    // ComputeZ gets the default ID with 16 as its length argument; Z is then hashed ahead of the
    // message, giving e = SM3(Z || message).
    sm2::ComputeZ(pub, sm2::kDefaultId, 16, z);
    Sm3 sm3;
    sm3.Update(z, 32);
    sm3.Update(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    std::vector<uint8_t> e(32);
    sm3.Final(e.data());
    return e;
}

TEST(Sm2Signature, VerifiesOpenSslsAndItsOwn)
{
    // OpenSSL's signature of "transfer 100.00 CNY" (SM2 with SM3, default ID).
    const std::vector<uint8_t> pub = Hex(
        "045b528cb6031ab4923d198ca931b0f5e51ee796fc85373c64d2af72609336c4326a48b2841a92991bfb9af9f45e533e707ad58581bb10e6a63ca9d2be90b527b0");
    const std::vector<uint8_t> sig = Hex(
        "5e31efd51323607dd614b2f9fae63439ffd94f9f12ab5a6d87f25c846406392806ab4a87fa3ea33496909676586d23e9c0ec602401780b312f127d12bd3d313f");
    const std::vector<uint8_t> e = SignedDigest(pub.data(), "transfer 100.00 CNY");
    EXPECT_TRUE(sm2::Verify(pub.data(), e.data(), e.size(), sig.data()));
    const std::vector<uint8_t> other = SignedDigest(pub.data(), "transfer 900.00 CNY");
    // A different message gives a different e, so the same signature must fail.
    EXPECT_FALSE(sm2::Verify(pub.data(), other.data(), other.size(), sig.data()));

    // Its own signature with the same key verifies; a flipped bit in r or s does not.
    uint8_t own[64];
    // This private key is keys[0].d, the pair of pub, so its 64-byte r || s output must verify
    // under pub.
    ASSERT_TRUE(sm2::Sign(Hex("1bca86b11a207948d75b66328fdaf60d0e59834e0c6f593cb7cdde86ef1e14bb").data(), e.data(),
                          e.size(), TestRandom, own));
    EXPECT_TRUE(sm2::Verify(pub.data(), e.data(), e.size(), own));
    // Offsets 0 and 31 are the first and last bytes of r; offsets 32 and 63 are those of s.
    for (size_t at : {0u, 31u, 32u, 63u}) {
        uint8_t bad[64];
        memcpy(bad, own, 64);
        bad[at] ^= 0x01;
        EXPECT_FALSE(sm2::Verify(pub.data(), e.data(), e.size(), bad)) << at;
    }
    // A random source that fails makes no signature.
    EXPECT_FALSE(sm2::Sign(Hex("1bca86b11a207948d75b66328fdaf60d0e59834e0c6f593cb7cdde86ef1e14bb").data(), e.data(),
                           e.size(), [](uint8_t*, size_t) { return false; }, own));
}

// ---- Through CryptoAPI -------------------------------------------------------------------

const wchar_t kCsp[] = L"Varden Soft Key CSP";

class Sm2InSoftKey : public testing::Test {
protected:
    // Runs once per suite. It loads the provider DLL named by VARDEN_CSP_DLL and calls its
    // DllRegisterServer, so CryptAcquireContextW can find the provider by name.
    static void SetUpTestSuite()
    {
        HMODULE hModule = LoadLibraryW(VARDEN_CSP_DLL);
        ASSERT_NE(nullptr, hModule);
        auto fn = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(hModule, "DllRegisterServer"));
        ASSERT_EQ(S_OK, fn());
        FreeLibrary(hModule);
    }

    void SetUp() override
    {
        // Points the store at a fresh directory and writes an inserted key SM0001, which the
        // container name in the key-generation test refers to.
        SetEnvironmentVariableW(L"VARDEN_SOFTKEY_STORE", m_store.Path().c_str());
        softkey::KeyRecord key;
        key.serial = L"SM0001";
        key.type = 1;
        key.inserted = true;
        ASSERT_TRUE(softkey::WriteKey(key).ok());
    }
    void TearDown() override
    {
        // The key is destroyed before the context that owns it is released.
        if (m_key) {
            CryptDestroyKey(m_key);
        }
        if (m_prov) {
            CryptReleaseContext(m_prov, 0);
        }
        SetEnvironmentVariableW(L"VARDEN_SOFTKEY_STORE", NULL);
    }

    // The hash is created with m_key as its key argument, which the test below shows makes the
    // signature cover SM3(Z || message). Uses EXPECT rather than ASSERT because gtest's ASSERT
    // cannot be used in a function that returns a value. The first sign call, with a null buffer,
    // only reports the size needed.
    std::vector<BYTE> SignMessage(const std::string& message)
    {
        HCRYPTHASH hHash = 0;
        EXPECT_TRUE(CryptCreateHash(m_prov, CALG_SM3, m_key, 0, &hHash)) << std::hex << GetLastError();
        EXPECT_TRUE(CryptHashData(hHash, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 0));
        DWORD cb = 0;
        EXPECT_TRUE(CryptSignHashW(hHash, AT_SIGNATURE, NULL, 0, NULL, &cb));
        std::vector<BYTE> sig(cb);
        EXPECT_TRUE(CryptSignHashW(hHash, AT_SIGNATURE, NULL, 0, sig.data(), &cb)) << std::hex << GetLastError();
        CryptDestroyHash(hHash);
        return sig;
    }

    TempDir m_store;
    HCRYPTPROV m_prov = 0;
    HCRYPTKEY m_key = 0;
};

TEST_F(Sm2InSoftKey, PlainSm3IsTheStandardDigest)
{
    // A verify context opens no container, and a hash created without a key must give plain SM3,
    // matching the published digest of "abc".
    ASSERT_TRUE(CryptAcquireContextW(&m_prov, NULL, kCsp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hHash = 0;
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_SM3, 0, 0, &hHash));
    ASSERT_TRUE(CryptHashData(hHash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    BYTE digest[32] = {};
    DWORD cb = sizeof(digest);
    ASSERT_TRUE(CryptGetHashParam(hHash, HP_HASHVAL, digest, &cb, 0));
    EXPECT_EQ("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0", ToHex(digest, cb));
    // Reading HP_HASHVAL finishes the hash, so any further data is refused.
    EXPECT_FALSE(CryptHashData(hHash, reinterpret_cast<const BYTE*>("d"), 1, 0)) << "a finished hash takes no more";
    CryptDestroyHash(hHash);
}

TEST_F(Sm2InSoftKey, GeneratedKeySignsAndVerifiesWithZ)
{
    // The container name combines the key's serial with a container name, and CRYPT_NEWKEYSET
    // creates that container.
    ASSERT_TRUE(CryptAcquireContextW(&m_prov, L"\\\\.\\SM0001\\{5A2B0000-0000-4000-8000-000000000001}", kCsp,
                                     PROV_RSA_FULL, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptGenKey(m_prov, CALG_SM2_SIGN, 0, &m_key)) << std::hex << GetLastError();
    DWORD alg = 0, bits = 0, cb = sizeof(DWORD);
    ASSERT_TRUE(CryptGetKeyParam(m_key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &cb, 0));
    cb = sizeof(DWORD);
    ASSERT_TRUE(CryptGetKeyParam(m_key, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &cb, 0));
    EXPECT_EQ(static_cast<DWORD>(CALG_SM2_SIGN), alg);
    EXPECT_EQ(256u, bits);
    BYTE blob[128] = {};
    cb = sizeof(blob);
    // The blob must be a BLOBHEADER followed by exactly the 65-byte uncompressed point.
    ASSERT_TRUE(CryptExportKey(m_key, 0, PUBLICKEYBLOB, 0, blob, &cb));
    ASSERT_EQ(sizeof(BLOBHEADER) + 65, cb);
    const auto* header = reinterpret_cast<const BLOBHEADER*>(blob);
    EXPECT_EQ(PUBLICKEYBLOB, header->bType);
    EXPECT_EQ(2, header->bVersion);
    EXPECT_EQ(static_cast<ALG_ID>(CALG_SM2_SIGN), header->aiKeyAlg);
    const BYTE* point = blob + sizeof(BLOBHEADER);
    EXPECT_EQ(0x04, point[0]);

    const std::string message = "transfer 100.00 CNY";
    const std::vector<BYTE> sig = SignMessage(message);
    ASSERT_EQ(64u, sig.size());
    // The signature is over SM3(Z || message), r || s big-endian.
    const std::vector<uint8_t> e = SignedDigest(point, message);
    EXPECT_TRUE(sm2::Verify(point, e.data(), e.size(), sig.data()));

    // Verified through an imported public key; a changed message fails.
    HCRYPTKEY hPub = 0;
    // A hash created with the imported key as its argument uses that key's Z, so the original
    // message verifies and the changed one fails.
    ASSERT_TRUE(CryptImportKey(m_prov, blob, cb, 0, 0, &hPub)) << std::hex << GetLastError();
    for (const auto& [text, want] : {std::pair{message, true}, std::pair{std::string("transfer 900.00 CNY"), false}}) {
        HCRYPTHASH hHash = 0;
        ASSERT_TRUE(CryptCreateHash(m_prov, CALG_SM3, hPub, 0, &hHash));
        ASSERT_TRUE(CryptHashData(hHash, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), 0));
        EXPECT_EQ(want, CryptVerifySignatureW(hHash, sig.data(), 64, hPub, NULL, 0) != FALSE) << text;
        CryptDestroyHash(hHash);
    }
    CryptDestroyKey(hPub);

    // A SHA-1 hash value is signed as the digest itself.
    HCRYPTHASH hSha = 0;
    // A SHA-1 hash created without a key is signed as its raw 20-byte value, with no Z, which is
    // why sm2::Verify gets the SHA-1 value as e.
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_SHA1, 0, 0, &hSha));
    ASSERT_TRUE(CryptHashData(hSha, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 0));
    BYTE shaSig[64] = {};
    cb = sizeof(shaSig);
    ASSERT_TRUE(CryptSignHashW(hSha, AT_SIGNATURE, NULL, 0, shaSig, &cb)) << std::hex << GetLastError();
    BYTE sha[20] = {};
    DWORD cbSha = sizeof(sha);
    ASSERT_TRUE(CryptGetHashParam(hSha, HP_HASHVAL, sha, &cbSha, 0));
    EXPECT_TRUE(sm2::Verify(point, sha, cbSha, shaSig));
    CryptDestroyHash(hSha);

    // An off-curve public blob is refused; a key other than SM2 cannot begin an SM3 hash.
    blob[sizeof(BLOBHEADER) + 64] ^= 1;
    EXPECT_FALSE(CryptImportKey(m_prov, blob, cb, 0, 0, &hPub));
    HCRYPTHASH hHash = 0;
    // Passing an SM2 key to a SHA-1 hash is refused.
    EXPECT_FALSE(CryptCreateHash(m_prov, CALG_SHA1, m_key, 0, &hHash));
}

TEST_F(Sm2InSoftKey, VerifiesOpenSslsSignature)
{
    ASSERT_TRUE(CryptAcquireContextW(&m_prov, NULL, kCsp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // The header is built by hand; the vector starts zeroed, so fields not set here stay zero.
    std::vector<BYTE> blob(sizeof(BLOBHEADER));
    auto* header = reinterpret_cast<BLOBHEADER*>(blob.data());
    header->bType = PUBLICKEYBLOB;
    header->bVersion = 2;
    header->aiKeyAlg = CALG_SM2_SIGN;
    const std::vector<uint8_t> point = Hex(
        "045b528cb6031ab4923d198ca931b0f5e51ee796fc85373c64d2af72609336c4326a48b2841a92991bfb9af9f45e533e707ad58581bb10e6a63ca9d2be90b527b0");
    blob.insert(blob.end(), point.begin(), point.end());
    HCRYPTKEY hPub = 0;
    ASSERT_TRUE(CryptImportKey(m_prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &hPub));
    const std::vector<uint8_t> sig = Hex(
        "5e31efd51323607dd614b2f9fae63439ffd94f9f12ab5a6d87f25c846406392806ab4a87fa3ea33496909676586d23e9c0ec602401780b312f127d12bd3d313f");
    HCRYPTHASH hHash = 0;
    ASSERT_TRUE(CryptCreateHash(m_prov, CALG_SM3, hPub, 0, &hHash));
    // 19 is the length of "transfer 100.00 CNY", the message OpenSSL signed.
    ASSERT_TRUE(CryptHashData(hHash, reinterpret_cast<const BYTE*>("transfer 100.00 CNY"), 19, 0));
    EXPECT_TRUE(CryptVerifySignatureW(hHash, sig.data(), 64, hPub, NULL, 0)) << std::hex << GetLastError();
    CryptDestroyHash(hHash);
    CryptDestroyKey(hPub);
}

}  // namespace
