// The CA's chain: checking that the bundle is installed, installing it from
// the chain document, and the document's faults. The fixture chain has a
// root and an intermediate of its own (never the test PKI's root, which the
// prefixes trust); everything a test installs is removed again.
#include "inspect/Certificate.h"

#include "CertTestSupport.h"
#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace certtest;

namespace {

// What the check returns when a certificate of the chain is absent from its store.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80092004);  // CRYPT_E_NOT_FOUND
// The code that both import and check give for a document whose structure is refused (wrong
// children, not parsable, or carrying a DTD), as the fault cases below expect.
constexpr HRESULT kBadDocument = static_cast<HRESULT>(0x800705B9);
// The code both calls are expected to give when the bundle element is missing altogether.
constexpr HRESULT kNoChild = static_cast<HRESULT>(0xA0001A30);

// Each test starts and ends with neither fixture certificate installed, and with the chain
// document read fresh from chain.xml.
class CertChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = LoadCertificate(L"fixture-root.pem");
        ca_ = LoadCertificate(L"fixture-ca.pem");
        ASSERT_TRUE(root_.valid() && ca_.valid());
        // Clearing before the test keeps leftovers from an aborted earlier run from deciding the
        // "nothing installed" checks.
        Uninstall();
        document_ = ReadFixture(L"chain.xml");
    }
    void TearDown() override { Uninstall(); }

    // The root is removed from the machine Root key through the 32-bit view and the intermediate
    // from the user CA key; the tests below show that import writes to these two places.
    void Uninstall()
    {
        RemoveRegistryEntry(HKEY_LOCAL_MACHINE, kMachineRootKey, Thumbprint(root_.get()), ThirtyTwoBitView());
        RemoveRegistryEntry(HKEY_CURRENT_USER, kUserCaKey, Thumbprint(ca_.get()), 0);
    }

    // The bytes are passed with an explicit length, so the document needs no terminator.
    HRESULT Check(const std::string& text) const
    {
        return CheckCertChainfromBlobData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    }
    HRESULT Import(const std::string& text) const
    {
        return ImportCertificateChainfromBlobData(reinterpret_cast<const BYTE*>(text.data()),
                                                  static_cast<DWORD>(text.size()));
    }

    UniqueCertContext root_;
    UniqueCertContext ca_;
    std::string document_;
};

// The document with one piece of text replaced.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // Replaces the first occurrence only. A piece that cannot be found records a failure and
    // leaves the text unchanged, so the case that relies on it fails visibly.
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Returns the text between the first open tag and the next close tag after it; for example,
// "<a>xy</a>" with "<a>" and "</a>" gives "xy".
std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    const size_t start = text.find(open);
    const size_t end = text.find(close, start);
    EXPECT_TRUE(start != std::string::npos && end != std::string::npos);
    return text.substr(start + open.size(), end - start - open.size());
}

}  // namespace

TEST_F(CertChain, NothingInstalledIsIncompleteAndRepairInstallsBoth)
{
    // Before any import, the check reports not found; after the import, both stores hold their
    // certificate and the check passes.
    EXPECT_EQ(kNotFound, Check(document_));
    ASSERT_EQ(S_OK, Import(document_));
    EXPECT_TRUE(StoreHolds(L"Root", root_.get()));
    EXPECT_TRUE(StoreHolds(L"CA", ca_.get()));
    EXPECT_EQ(S_OK, Check(document_));
}

TEST_F(CertChain, MissingIntermediateOrRootIsIncomplete)
{
    ASSERT_EQ(S_OK, Import(document_));
    ASSERT_EQ(S_OK, Check(document_));

    // The capture starts after the successful import, so the step it finds belongs to the failing
    // check.
    TraceCapture capture;
    RemoveRegistryEntry(HKEY_CURRENT_USER, kUserCaKey, Thumbprint(ca_.get()), 0);
    EXPECT_FALSE(StoreHolds(L"CA", ca_.get()));
    EXPECT_EQ(kNotFound, Check(document_));
    EXPECT_TRUE(capture.FindStep(L"CertificatesisExistinStore"));

    // Both certificates are installed again and then only the root is removed, showing that either
    // missing half fails the check.
    ASSERT_EQ(S_OK, Import(document_));
    RemoveRegistryEntry(HKEY_LOCAL_MACHINE, kMachineRootKey, Thumbprint(root_.get()), ThirtyTwoBitView());
    EXPECT_FALSE(StoreHolds(L"Root", root_.get()));
    EXPECT_EQ(kNotFound, Check(document_));
}

TEST_F(CertChain, RepairTwiceSucceeds)
{
    ASSERT_EQ(S_OK, Import(document_));
    TraceCapture capture;
    // A second import succeeds and traces that the certificate is already present, rather than
    // failing on the duplicate.
    EXPECT_EQ(S_OK, Import(document_));
    EXPECT_TRUE(capture.FindStep(L"already in the store"));
    EXPECT_EQ(S_OK, Check(document_));
}

// The root goes into the registry as the document carries it: the
// serialized entry, under the thumbprint, through the 32-bit view.
TEST_F(CertChain, RootEntryIsTheDocumentsBlob)
{
    ASSERT_EQ(S_OK, Import(document_));
    const std::string content = Between(document_, "<Content>", "</Content>");
    std::vector<BYTE> expected;
    ASSERT_EQ(S_OK, Base64DecodeEx(content.data(), content.size(), expected));

    UniqueHKey key;
    const std::wstring path = std::wstring(kMachineRootKey) + L"\\" + Thumbprint(root_.get());
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | ThirtyTwoBitView(),
                                           key.put()));
    // 16 spare bytes let a somewhat longer blob still be read and then compare unequal, instead of
    // the query failing for lack of room.
    std::vector<BYTE> blob(expected.size() + 16);
    DWORD cbBlob = static_cast<DWORD>(blob.size());
    DWORD dwType = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), L"Blob", NULL, &dwType, blob.data(), &cbBlob));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), dwType);
    blob.resize(cbBlob);
    EXPECT_EQ(expected, blob);
    const std::string entry = Between(document_, "<EntryPoint>", "</EntryPoint>");
    // The entry point is ASCII hex, so widening it byte by byte gives a wide string comparable to
    // the thumbprint.
    EXPECT_EQ(Thumbprint(root_.get()), std::wstring(entry.begin(), entry.end()));
}

// Faults of the document; none of them installs anything it should not.
TEST_F(CertChain, DocumentFaults)
{
    // Both pieces are cut from the unaltered document, so each case can remove or change exactly
    // them.
    const std::string entry = Between(document_, "<EntryPoint>", "</EntryPoint>");
    const std::string bundle = Between(document_, "<P7bContent>", "</P7bContent>");
    struct FaultCase {
        const char* name;
        std::string text;
        HRESULT repair;
        HRESULT check;
    };
    // Each case lists the altered document with the result expected from import and from check.
    // For example, "entry a path" keeps the entry's length but puts a backslash at index 19, and
    // "entry not a thumbprint" turns its first two characters into "ZZ".
    const FaultCase cases[] = {
        {"two children", Replaced(document_, "<EntryPoint>" + entry + "</EntryPoint>", ""), kBadDocument, kNotFound},
        {"four children", Replaced(document_, "<ImportPath>", "<Extra/><ImportPath>"), kBadDocument, kNotFound},
        {"child renamed", Replaced(Replaced(document_, "<ImportPath>", "<Path>"), "</ImportPath>", "</Path>"),
         kBadDocument, kNotFound},
        {"entry not a thumbprint", Replaced(document_, entry, "ZZ" + entry.substr(2)), E_INVALIDARG, kNotFound},
        {"entry a path", Replaced(document_, entry, entry.substr(0, 19) + "\\" + entry.substr(20)), E_INVALIDARG,
         kNotFound},
        {"import path missing",
         Replaced(document_, "SystemCertificates\\ROOT\\Certificates", "SystemCertificates\\NoSuchStore\\Certs"),
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), kNotFound},
        {"no bundle", Replaced(document_, "<P7bContent>" + bundle + "</P7bContent>", ""), kNoChild, kNoChild},
        {"empty bundle", Replaced(document_, bundle, ""), E_INVALIDARG, E_INVALIDARG},
        {"doctype", Replaced(document_, "<root>", "<!DOCTYPE root [<!ENTITY a \"b\">]><root>"), kBadDocument,
         kBadDocument},
        {"not xml", "<root><RootCACertificate>", kBadDocument, kBadDocument},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.repair, Import(c.text));
        EXPECT_EQ(c.check, Check(c.text));
        // After each case the CA store must still lack the intermediate; Uninstall then removes
        // anything a partial import may have left.
        EXPECT_FALSE(StoreHolds(L"CA", ca_.get()));
        Uninstall();
    }
    // A null pointer and a zero length are each refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, CheckCertChainfromBlobData(nullptr, 10));
    EXPECT_EQ(E_INVALIDARG, ImportCertificateChainfromBlobData(reinterpret_cast<const BYTE*>("x"), 0));
    EXPECT_EQ(E_INVALIDARG, CheckCertificateChainIntegrity(nullptr, 0));
}

TEST(CertChainBundle, SubjectsOfRootsAndIntermediates)
{
    const std::string document = ReadFixture(L"chain.xml");
    ComPtr<IXMLDOMDocument> dom;
    ASSERT_EQ(S_OK, LoadXMLDom(reinterpret_cast<const BYTE*>(document.data()), static_cast<DWORD>(document.size()),
                               dom.put()));
    std::vector<BYTE> bundle;
    ASSERT_EQ(S_OK, GetP7ContentfromXMLDOMDoc(dom.get(), bundle));
    std::vector<std::wstring> roots, intermediates;
    ASSERT_EQ(S_OK, GetCertificateChainInfo(bundle.data(), static_cast<DWORD>(bundle.size()), roots, intermediates));
    EXPECT_EQ(std::vector<std::wstring>{L"CN=Varden Fixture Root, O=Varden Fixture"}, roots);
    EXPECT_EQ(std::vector<std::wstring>{L"CN=Varden Fixture CA, O=Varden Fixture"}, intermediates);
}

// The program's own document (resource 500) carries the test PKI's root and
// its intermediate bank CA; the root is the one the prefixes trust.
TEST(CertChainResource, CarriesTheTestPkiChain)
{
    ComPtr<IXMLDOMDocument> dom;
    // Loads the document built into the program instead of a fixture file.
    ASSERT_EQ(S_OK, LoadCertChainDocument(dom.put()));
    std::vector<BYTE> bundle;
    ASSERT_EQ(S_OK, GetP7ContentfromXMLDOMDoc(dom.get(), bundle));
    std::vector<std::wstring> roots, intermediates;
    ASSERT_EQ(S_OK, GetCertificateChainInfo(bundle.data(), static_cast<DWORD>(bundle.size()), roots, intermediates));
    EXPECT_EQ(std::vector<std::wstring>{L"CN=Varden Test Root CA"}, roots);
    EXPECT_EQ(std::vector<std::wstring>{L"CN=Varden Test Bank CA"}, intermediates);
}
