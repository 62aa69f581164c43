// The USB-key vendor interface against the soft key: its vendor libraries
// laid into a throw-away program folder, its state store in a folder of each
// test's own.
#include "bankservice/USBKeyInterface.h"

#include "../core/ConfigFixtures.h"
#include "platform/Owners.h"
#include "support/UserMyStore.h"
#include "usbkey/store/KeyStore.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

// Library file names in the order of type bits 1, 2, 4 and 8.
const wchar_t* const kDefaultLibraries[] = {
    L"Key.VRD.FeiTianFirst.x86.dll",
    L"Key.VRD.FeiTianPreSecond.x86.dll",
    L"Key.VRD.FeiTianSecond.x86.dll",
    L"Key.VRD.TodosPreSecond.x86.dll",
};

std::wstring LibraryName(DWORD dwType)
{
    // Maps a type bit to its library name. Any value other than 1, 2 or 4 falls to the fourth
    // name, so type 8 and any unknown type share it.
    switch (dwType) {
    case 1: return kDefaultLibraries[0];
    case 2: return kDefaultLibraries[1];
    case 4: return kDefaultLibraries[2];
    default: return kDefaultLibraries[3];
    }
}

// A program folder with the four vendor libraries in "USBKey\", and a key
// store of its own (VARDEN_SOFTKEY_STORE) for as long as the object lives.
class KeyWorld {
public:
    // The store variable points the soft key at this object's own folder before any library is
    // loaded, so keys written in one test never reach another.
    KeyWorld()
    {
        SetEnvironmentVariableW(softkey::kStoreEnvironment, m_store.Path().c_str());
        // The USBKey subfolder must exist before the copies are made. Each of the four default
        // names then gets the matching test library.
        CreateDirectoryW(m_program.File(L"USBKey").c_str(), NULL);
        for (DWORD dwType : {1u, 2u, 4u, 8u}) {
            UseLibrary(dwType, std::wstring(VARDEN_TEST_KEY_LIBRARY_DIR) + L"\\" + LibraryName(dwType));
        }
    }
    ~KeyWorld()
    {
        // Clears the variable so that a later world does not reach a store that has been deleted.
        SetEnvironmentVariableW(softkey::kStoreEnvironment, NULL);
    }
    KeyWorld(const KeyWorld&) = delete;
    KeyWorld& operator=(const KeyWorld&) = delete;

    const TempProgramDir& Program() const { return m_program; }
    const TempDir& Store() const { return m_store; }

    // Puts a library in the place of the type's default one.
    void UseLibrary(DWORD dwType, const std::wstring& source) const
    {
        const std::wstring target = m_program.File(L"USBKey\\" + LibraryName(dwType));
        ASSERT_TRUE(CopyFileW(source.c_str(), target.c_str(), FALSE)) << "copy " << testing::PrintToString(source);
    }

    // Writes one key record to the store with the given serial and type, marked inserted by
    // default. The optional callback changes fields before the write, for example to mark the key
    // removed or locked.
    void Insert(DWORD dwType, const wchar_t* serial, const std::function<void(softkey::KeyRecord&)>& change = {}) const
    {
        softkey::KeyRecord key;
        key.serial = serial;
        key.type = dwType;
        key.inserted = true;
        if (change) {
            change(key);
        }
        const softkey::Status status = softkey::WriteKey(key);
        ASSERT_TRUE(status.ok()) << testing::PrintToString(status.message);
    }

    // Reads, changes and writes back the type's switches, so a change to one switch keeps the
    // others as they were stored.
    void Switch(DWORD dwType, const std::function<void(softkey::TypeSwitches&)>& change) const
    {
        softkey::TypeSwitches switches;
        ASSERT_TRUE(softkey::ReadTypeSwitches(dwType, &switches).ok());
        change(switches);
        ASSERT_TRUE(softkey::WriteTypeSwitches(dwType, switches).ok());
    }

    // A certificate (DER) in a container of the key, where the key reports it.
    void PutCertificate(const wchar_t* serial, const wchar_t* container, const std::string& der) const
    {
        // The store gives the folder for this serial and container, and the certificate is written
        // there as Signature.cer.
        std::wstring folder;
        ASSERT_TRUE(softkey::ContainerFolder(serial, container, &folder).ok());
        SHCreateDirectory(folder);
        std::ofstream out((folder + L"\\Signature.cer").c_str(), std::ios::binary);
        out.write(der.data(), static_cast<std::streamsize>(der.size()));
        ASSERT_TRUE(out.good());
    }

    void WriteConfig(const std::string& plain) const { WriteEnciphered(m_program, L"USBKeyConfig.dat", plain); }

    // Reads the program folder's configuration into the process's list.
    void Load() const { InitializeKeyDriverConfigList(); }

private:
    // Creates each folder along the path in turn, because CreateDirectoryW makes only the last
    // level. Failures for folders that already exist are ignored.
    static void SHCreateDirectory(const std::wstring& folder)
    {
        // Starting the search at index 3 skips a drive root. For "C:\s\k\c" the backslashes at 4
        // and 6 create "C:\s" then "C:\s\k", and the final call creates the whole path.
        for (size_t i = folder.find(L'\\', 3); i != std::wstring::npos; i = folder.find(L'\\', i + 1)) {
            CreateDirectoryW(folder.substr(0, i).c_str(), NULL);
        }
        CreateDirectoryW(folder.c_str(), NULL);
    }

    TempProgramDir m_program;
    TempDir m_store;
};

// The types of the process-wide list, in list order, as the last Load left them.
std::vector<DWORD> ConfiguredTypes()
{
    std::vector<DWORD> types;
    for (const KeyDriverConfigNode& node : GetProcessKeyDriverConfigList()) {
        types.push_back(node.Type);
    }
    return types;
}

// The type's library loaded and resolved as the program does it.
class ResolvedLibrary {
public:
    // Follows the program's order: clear the function table, load the type's library, then resolve
    // its entries only if the load succeeded. The first failure stays in m_hr.
    explicit ResolvedLibrary(DWORD dwType)
    {
        InitializeUSBKeyFunction(&m_table);
        m_hr = LoadUSBKeyFunctionLibrary(dwType, &m_hModule);
        if (SUCCEEDED(m_hr)) {
            m_hr = GetUSBKeyFunctionAddress(m_hModule, &m_table);
        }
    }
    ~ResolvedLibrary()
    {
        // Frees only a loaded module; a failed load leaves the handle NULL and nothing to free.
        if (m_hModule != NULL) {
            EXPECT_EQ(S_OK, FreeUSBKeyFunctionLibrary(m_hModule, &m_table));
        }
    }
    HRESULT Result() const { return m_hr; }
    const USBKeyFunction* Table() const { return &m_table; }

private:
    HMODULE m_hModule = NULL;
    USBKeyFunction m_table;
    // Starts as a failure, so the result never reads as success before the constructor has set it.
    HRESULT m_hr = E_FAIL;
};

HRESULT ReadSerials(DWORD dwType, std::vector<std::wstring>& serials)
{
    // The lock is declared before the library, so it is released after the library's destructor
    // frees the module. Load, call and free all run under the lock.
    USBKeyLockGuard lock;
    ResolvedLibrary library(dwType);
    if (FAILED(library.Result())) {
        return library.Result();
    }
    return GetUSBKeySN(library.Table(), serials);
}

HRESULT ReadCSPName(DWORD dwType, std::wstring& name)
{
    USBKeyLockGuard lock;
    ResolvedLibrary library(dwType);
    if (FAILED(library.Result())) {
        return library.Result();
    }
    return GetUSBKeyCSPName(library.Table(), name);
}

using Serials = std::vector<std::wstring>;

// Describes a world to arrange, the mask expected from GetInsertUSBKeyCombineMark, and the results
// of reading the serials and the CSP name for one type.
struct EdgeCase {
    const char* name;
    std::function<void(KeyWorld&)> arrange;
    DWORD mask;
    DWORD readType;           // whose serials and CSP name are read
    HRESULT serialsResult;
    Serials serials;
    HRESULT cspResult;
    const wchar_t* csp;
    const wchar_t* failureStep;  // a step line the failure leaves, or null
};

}  // namespace

TEST(USBKey, EdgeCases)
{
    // Each mask is the OR of the type bits whose library loads and finds a key. Keys of types 1
    // and 4 give 1|4 = 5. A type whose library is missing or lacks an export drops out, leaving 8
    // or 4.
    const EdgeCase cases[] = {
        {"no configuration file, no key", [](KeyWorld&) {}, 0, 0, S_OK, {}, S_OK, nullptr,
         L"CheckKeyInsert [Reason:hResult != TRUE]"},
        {"one key", [](KeyWorld& w) { w.Insert(1, L"K1-0001"); }, 1, 1, S_OK, {L"K1-0001"}, S_OK,
         L"Varden Soft Key CSP", nullptr},
        {"a removed key is absent", [](KeyWorld& w) { w.Insert(4, L"R", [](softkey::KeyRecord& k) { k.inserted = false; }); },
         0, 0, S_OK, {}, S_OK, nullptr, nullptr},
        {"two types give two bits",
         [](KeyWorld& w) { w.Insert(1, L"A"); w.Insert(4, L"B"); }, 5, 4, S_OK, {L"B"}, S_OK, L"Varden Soft Key CSP",
         nullptr},
        {"no CheckKeyInsert, GetKeyCount reports 2",
         [](KeyWorld& w) {
             // The substitute library has no CheckKeyInsert, so presence is judged from
             // GetKeyCount, which here counts two keys.
             w.UseLibrary(1, VARDEN_TEST_KEY_NO_INSERT_LIBRARY);
             w.Insert(1, L"C1");
             w.Insert(1, L"C2");
         },
         1, 1, S_OK, {L"C1", L"C2"}, S_OK, L"Varden Soft Key CSP", nullptr},
        {"no CheckKeyInsert and no key",
         [](KeyWorld& w) { w.UseLibrary(1, VARDEN_TEST_KEY_NO_INSERT_LIBRARY); }, 0, 0, S_OK, {}, S_OK, nullptr,
         L"Not found insert ukey [Reason:ulKeyCount <= 0]"},
        {"no CheckKeyInsert, GetKeyCount fails",
         [](KeyWorld& w) {
             w.UseLibrary(1, VARDEN_TEST_KEY_NO_INSERT_LIBRARY);
             w.Insert(1, L"C1");
             // A nonzero key-count status makes the type count as absent, so the mask is 0.
             w.Switch(1, [](softkey::TypeSwitches& s) { s.keyCountStatus = 0x80100004; });
         },
         0, 0, S_OK, {}, S_OK, nullptr, L"GetKeyCount [Reason:dwStatus != 0]"},
        {"a library missing a required export is absent, the others still count",
         [](KeyWorld& w) {
             w.UseLibrary(1, VARDEN_TEST_KEY_MISSING_EXPORT_LIBRARY);
             w.Insert(1, L"M1");
             w.Insert(8, L"T8");
         },
         8, 1, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), {}, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), nullptr,
         L"GetProcAddress(GetCertCN) [Reason:pstUSBKeyFunction->pfnUKI_GetKeyCertCN == NULL]"},
        {"a missing library is absent, the others still count",
         [](KeyWorld& w) {
             // Deleting the type-2 library from disk makes its load fail, while the type-4 key
             // still sets bit 4.
             DeleteFileW(w.Program().File(L"USBKey\\" + LibraryName(2)).c_str());
             w.Insert(2, L"X");
             w.Insert(4, L"Y");
         },
         4, 2, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), {}, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), nullptr,
         L"LoadLibrary [Reason:hKeyLib == NULL]"},
        {"two serials joined by |",
         [](KeyWorld& w) { w.Insert(8, L"B-2"); w.Insert(8, L"A-1"); }, 8, 8, S_OK, {L"A-1", L"B-2"}, S_OK,
         L"Varden Soft Key CSP", nullptr},
        {"serial length 0",
         [](KeyWorld& w) {
             w.Insert(1, L"Z");
             // The library reports a serial length of zero. The program returns
             // USBKEY_E_EMPTY_TEXT and leaves the serial list empty, while the CSP name still
             // reads.
             w.Switch(1, [](softkey::TypeSwitches& s) { s.keySNLength0 = true; });
         },
         1, 1, USBKEY_E_EMPTY_TEXT, {}, S_OK, L"Varden Soft Key CSP",
         L"GetUSBKeySN - KeySN size is zero. [Reason:ulLength == 0]"},
        {"CSP name length 0",
         [](KeyWorld& w) {
             w.Insert(1, L"Z");
             w.Switch(1, [](softkey::TypeSwitches& s) { s.cspNameLength0 = true; });
         },
         1, 1, S_OK, {L"Z"}, USBKEY_E_EMPTY_TEXT, nullptr, L"GetUSBKeyCSPName - CSP Name is null. [Reason:ulLength == 0]"},
        {"second call reports more than the first",
         [](KeyWorld& w) {
             w.Insert(4, L"S-1");
             w.Insert(4, L"S-2");
             w.Switch(4, [](softkey::TypeSwitches& s) {
                 // The second call reports a length 4096 above the first one's, and in the next
                 // case 3 below it. Both cases still expect complete results.
                 s.secondCallLengthDelta = 4096;
                 s.cspName = L"Other CSP";
             });
         },
         4, 4, S_OK, {L"S-1", L"S-2"}, S_OK, L"Other CSP", nullptr},
        {"second call reports less than the first",
         [](KeyWorld& w) {
             w.Insert(4, L"S-1");
             w.Insert(4, L"S-2");
             w.Switch(4, [](softkey::TypeSwitches& s) { s.secondCallLengthDelta = -3; });
         },
         4, 4, S_OK, {L"S-1", L"S-2"}, S_OK, L"Varden Soft Key CSP", nullptr},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh world, so the keys, switches and replaced libraries of one case
        // never carry into the next.
        KeyWorld world;
        c.arrange(world);
        // The configuration is read after arrange. The capture starts after Load, so only the
        // steps of the calls below are searched.
        world.Load();
        TraceCapture capture;

        EXPECT_EQ((std::vector<DWORD>{1, 2, 4, 8}), ConfiguredTypes()) << "no configuration file: the four defaults";
        // The high bits preset here must be gone afterwards, which shows the call overwrites the
        // mask rather than ORing into it.
        DWORD dwMask = 0xFFFF0000;
        ASSERT_EQ(S_OK, GetInsertUSBKeyCombineMark(&dwMask));
        EXPECT_EQ(c.mask, dwMask);

        // A read type of 0 marks the cases in which no serials or CSP name are read.
        if (c.readType != 0) {
            Serials serials;
            EXPECT_EQ(c.serialsResult, ReadSerials(c.readType, serials));
            // With two type-8 keys inserted as B-2 then A-1, the list expected is A-1 then B-2.
            EXPECT_EQ(c.serials, serials);
            std::wstring csp;
            EXPECT_EQ(c.cspResult, ReadCSPName(c.readType, csp));
            // A null expected CSP name means the string must stay empty.
            EXPECT_EQ(c.csp != nullptr ? c.csp : L"", csp);
        }
        if (c.failureStep != nullptr) {
            EXPECT_TRUE(capture.FindStep(c.failureStep)) << testing::PrintToString(c.failureStep);
        }
    }
}

TEST(USBKey, InsertCheckSetsOnlyItsBit)
{
    KeyWorld world;
    world.Insert(2, L"P");
    world.Load();
    // The unrelated bit 0x100 shows that the insert check ORs its type bit into the caller's mask:
    // 0x100 | 2 = 0x102.
    DWORD dwMask = 0x100;
    EXPECT_EQ(S_OK, CheckUSBKeyInsert(2, &dwMask));
    EXPECT_EQ(0x102u, dwMask) << "ORed into what the caller had";
    // No key of type 1 is inserted, so the check fails and the mask keeps 0x102.
    EXPECT_EQ(USBKEY_E_NOT_INSERTED, CheckUSBKeyInsert(1, &dwMask));
    EXPECT_EQ(0x102u, dwMask) << "a failed check leaves the mask alone";
    EXPECT_EQ(E_INVALIDARG, CheckUSBKeyInsert(2, nullptr));

}

TEST(USBKey, StatusReadsRetriesLockAndInitialisation)
{
    KeyWorld world;
    // Three keys of type 1: one with the record defaults, one locked with no retries left, and one
    // not initialised with three retries.
    world.Insert(1, L"Fresh");
    world.Insert(1, L"Locked", [](softkey::KeyRecord& k) {
        k.locked = true;
        k.pinRetries = 0;
    });
    world.Insert(1, L"Blank", [](softkey::KeyRecord& k) {
        k.initialized = false;
        k.pinRetries = 3;
    });
    world.Load();
    struct Want {
        const wchar_t* serial;
        DWORD initPin, lock, retries;
    };
    // The default record gives 6 retries, and InitPin is 1 only for the key that is not
    // initialised.
    const Want wants[] = {{L"Fresh", 0, 0, 6}, {L"Locked", 0, 1, 0}, {L"Blank", 1, 0, 3}};
    // The status reads use the library's table directly, so the test takes the program's lock
    // itself, as ReadSerials does.
    USBKeyLockGuard lock;
    ResolvedLibrary library(1);
    ASSERT_EQ(S_OK, library.Result());
    for (const Want& want : wants) {
        SCOPED_TRACE(testing::PrintToString(want.serial));
        USBKeyStatusInfo status;
        ASSERT_EQ(S_OK, GetUSBKeyStatusInfo(library.Table(), want.serial, &status));
        EXPECT_EQ(want.initPin, status.InitPin);
        // KeyLock is compared only as zero or nonzero.
        EXPECT_EQ(want.lock, status.KeyLock != 0 ? 1u : 0u);
        EXPECT_EQ(want.retries, status.PINRetry);
    }
    USBKeyStatusInfo status;
    EXPECT_TRUE(FAILED(GetUSBKeyStatusInfo(library.Table(), L"NoSuchKey", &status))) << "the library's refusal";
    // An empty serial is refused with E_INVALIDARG, while an unknown serial fails with whatever
    // the library returns.
    EXPECT_EQ(E_INVALIDARG, GetUSBKeyStatusInfo(library.Table(), L"", &status));
}

TEST(USBKey, ConfiguredTypeDrivesWhichLibraryIsLoaded)
{
    KeyWorld world;
    // Type 16 answered by the first vendor's library under another name;
    // the four default names are not configured and not looked at.
    CopyFileW(world.Program().File(L"USBKey\\Key.VRD.FeiTianFirst.x86.dll").c_str(),
              world.Program().File(L"USBKey\\Custom.dll").c_str(), FALSE);
    // The configuration names only Custom.dll, with type 16, so the default names are not
    // configured. The mask is 16 even though the keys inserted are of types 1 and 4.
    world.WriteConfig("[ComponentsUpdate]\r\nCount=1\r\nFile01=USBKey\\Custom.dll\r\n[USBKey\\Custom.dll]\r\nType=16\r\n");
    world.Insert(1, L"K");
    world.Insert(4, L"L");
    world.Load();
    DWORD dwMask = 0;
    ASSERT_EQ(S_OK, GetInsertUSBKeyCombineMark(&dwMask));
    EXPECT_EQ(16u, dwMask);
}

namespace {

// The number of times each thread runs the body.
constexpr int kStressRounds = 40;

using OverlapCountFn = DWORD(WINAPI*)();
using CheckKeyInsertFn = DWORD(WINAPI*)();

// The library as the test holds it: loaded once more, so that its overlap
// count survives the program's own loads and frees.
class HeldLibrary {
public:
    // A second reference to the module keeps it mapped while the program loads and frees its own,
    // so the library's counters keep their values.
    explicit HeldLibrary(const std::wstring& path) : m_hModule(LoadLibraryW(path.c_str())) {}
    ~HeldLibrary()
    {
        if (m_hModule != NULL) {
            FreeLibrary(m_hModule);
        }
    }
    template <typename Fn>
    Fn Get(const char* name) const
    {
        // The procedure address goes through void* to become the requested function pointer type;
        // a missing export gives null.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_hModule, name)));
    }
    bool Valid() const { return m_hModule != NULL; }

private:
    HMODULE m_hModule;
};

template <typename Body>
void RunTwoThreads(Body body)
{
    // Both threads count themselves in and spin until both have done so, so their rounds start
    // together and can overlap.
    std::atomic<int> ready{0};
    auto run = [&] {
        ++ready;
        while (ready.load() < 2) {
            Sleep(0);
        }
        for (int i = 0; i < kStressRounds; ++i) {
            body();
        }
    };
    std::thread first(run), second(run);
    first.join();
    second.join();
}

}  // namespace

TEST(USBKey, OneLockSerialisesEveryVendorCall)
{
    KeyWorld world;
    world.Insert(1, L"Lock-1");
    // A 3 ms delay inside each library call widens the window in which two unlocked calls would
    // overlap.
    world.Switch(1, [](softkey::TypeSwitches& s) { s.callDelayMs = 3; });
    world.Load();
    HeldLibrary held(world.Program().File(L"USBKey\\Key.VRD.FeiTianFirst.x86.dll"));
    ASSERT_TRUE(held.Valid());
    // The counter is read through the test's own reference, which stays valid across the program's
    // frees.
    const auto overlapCount = held.Get<OverlapCountFn>("SoftKeyOverlapCount");
    const auto checkKeyInsert = held.Get<CheckKeyInsertFn>("CheckKeyInsert");
    ASSERT_NE(nullptr, overlapCount);
    ASSERT_NE(nullptr, checkKeyInsert);

    std::atomic<int> failures{0};
    // Each round checks insertion and reads the key's CSP information, and any wrong result is
    // counted in failures.
    RunTwoThreads([&] {
        DWORD dwMask = 0;
        if (CheckUSBKeyInsert(1, &dwMask) != S_OK || dwMask != 1) {
            ++failures;
        }
        USBKeyCSPInfoList keys;
        if (GetSpecifyKeyCSPInfo(1, nullptr, 0, keys) != S_OK || keys.size() != 1) {
            ++failures;
        }
    });
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, overlapCount()) << "the program's functions never overlap inside the library";

    // The same two threads calling the library directly do overlap: the
    // count above means something.
    RunTwoThreads([&] { checkKeyInsert(); });
    // The count only grows, so a nonzero value now shows that the direct, unlocked calls did
    // overlap, which gives the zero above its meaning.
    EXPECT_GT(overlapCount(), 0u);
}

namespace {

std::string ReadPemAsDer(const wchar_t* name)
{
    // Reads the whole PEM text of the fixture file.
    std::ifstream in((std::wstring(USBKEY_CERT_FIXTURE_DIR) + L"/" + name).c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    // The first conversion, with a null buffer, only reports the DER size into cbDer; the second
    // fills a string of that size.
    DWORD cbDer = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             NULL, &cbDer, NULL, NULL)) {
        // A missing or unreadable fixture fails the test and yields an empty string.
        ADD_FAILURE() << "missing fixture " << testing::PrintToString(name);
        return std::string();
    }
    std::string der(cbDer, '\0');
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &cbDer, NULL, NULL);
    return der;
}

// Certificates in the current user's "MY" store for the life of the object.
// Each change goes through a store handle of its own that is closed at once:
// Wine saves a store's changes when it is closed.
class MyStoreCertificates {
public:
    void Add(const std::string& der)
    {
        // CERT_STORE_ADD_REPLACE_EXISTING lets a certificate that is already present be added
        // again. Each added DER is kept so the destructor can remove it.
        UniqueCertStore store(OpenMy());
        ASSERT_TRUE(store.valid());
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     NULL));
        m_added.push_back(der);
    }
    ~MyStoreCertificates()
    {
        UniqueCertStore store(OpenMy());
        for (const std::string& der : m_added) {
            BYTE hash[20] = {};
            DWORD cbHash = sizeof(hash);
            // The SHA-1 thumbprint of the DER finds the certificate that Add placed in the store.
            CryptHashCertificate(0, CALG_SHA1, 0, reinterpret_cast<const BYTE*>(der.data()),
                                 static_cast<DWORD>(der.size()), hash, &cbHash);
            CRYPT_HASH_BLOB blob = {cbHash, hash};
            PCCERT_CONTEXT pFound = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                               &blob, NULL);
            if (pFound != NULL) {
                // Frees the context it is given.
                CertDeleteCertificateFromStore(pFound);
            }
            // Wine does not always write a delete through a store handle
            // back; the certificate's own registry key goes for certain, so
            // that later listings of "MY" in the prefix never see it.
            RemoveFromUserMyStore(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
        }
    }

private:
    static HCERTSTORE OpenMy()
    {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    }
    std::vector<std::string> m_added;
};

// Writes two lowercase hex digits per byte. The three-character buffer holds the two digits and
// the terminator, so {0x0a,0x0b,0x0c} gives "0a0b0c".
std::wstring Hex(const BYTE* pb, size_t cb)
{
    std::wstring text;
    wchar_t digits[3];
    for (size_t i = 0; i < cb; ++i) {
        swprintf(digits, 3, L"%02x", pb[i]);
        text += digits;
    }
    return text;
}

std::wstring ThumbprintOf(const std::string& der)
{
    // The SHA-1 of the DER, as lowercase hex, is the form in which the program's thumbprint is
    // compared.
    BYTE hash[20] = {};
    DWORD cbHash = sizeof(hash);
    EXPECT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()), hash, &cbHash));
    return Hex(hash, cbHash);
}

}  // namespace

TEST(USBKey, KeyRecordsCarryStatusAndBankCertificates)
{
    KeyWorld world;
    const std::string alice = ReadPemAsDer(L"alice.pem");        // OU=vrdb, 30 days
    const std::string bob = ReadPemAsDer(L"bob.pem");            // OU=other
    const std::string doraOld = ReadPemAsDer(L"dora-old.pem");   // OU=vrdb, 10 days
    const std::string doraNew = ReadPemAsDer(L"dora-new.pem");   // OU=vrdb, 400 days, same name
    // All four fixture certificates go into the user's MY store for the length of the test,
    // including the one whose OU is not the bank's.
    MyStoreCertificates my;
    my.Add(alice);
    my.Add(bob);
    my.Add(doraOld);
    my.Add(doraNew);

    // Key A holds a bank certificate and one whose OU is not the bank's. Key B is locked, not
    // initialised and holds none. Key D, of type 4, holds only the renewed certificate.
    world.Insert(1, L"KEY-A");
    world.PutCertificate(L"KEY-A", L"{11111111-2222-3333-4444-555555555555}", alice);
    world.PutCertificate(L"KEY-A", L"{22222222-2222-3333-4444-555555555555}", bob);
    world.Insert(1, L"KEY-B", [](softkey::KeyRecord& k) {
        k.locked = true;
        k.pinRetries = 2;
        k.initialized = false;
    });
    world.Insert(4, L"KEY-D");
    world.PutCertificate(L"KEY-D", L"{33333333-2222-3333-4444-555555555555}", doraNew);
    world.Load();

    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    USBKeyCSPInfoList keys;
    // Every inserted key of every configured type is listed, in the order A, B, then D. TimeState
    // flags certificates that end within the warning span passed here.
    ASSERT_EQ(S_OK, GetAllInsertUSBKeyCSPInfo(&now, 24 * 60, keys));
    ASSERT_EQ(3u, keys.size());

    const USBKeyCSPInfo& a = keys[0];
    EXPECT_EQ(1u, a.Type);
    EXPECT_EQ(L"KEY-A", a.KeySN);
    EXPECT_EQ(L"Varden Soft Key CSP", a.CSPName);
    EXPECT_EQ(0u, a.Status.KeyLock);
    EXPECT_EQ(0u, a.Status.InitPin);
    EXPECT_EQ(6u, a.Status.PINRetry);
    // Only certificates whose OU is the bank's are kept, as the fixture comments above mark them.
    ASSERT_EQ(1u, a.Certificates.size()) << "bob is no bank certificate";
    const USBKeyCertificateInfo& cert = a.Certificates[0];
    EXPECT_EQ(L"Alice Fixture", cert.CommonName);
    EXPECT_EQ(L"Alice Fixture, SN=KEY-A", cert.DisplayText);
    EXPECT_NE(std::wstring::npos, cert.Subject.find(L"CN=Alice Fixture")) << testing::PrintToString(cert.Subject);
    EXPECT_NE(std::wstring::npos, cert.Issuer.find(L"CN=Varden Fixture CA")) << testing::PrintToString(cert.Issuer);
    EXPECT_EQ(L"0a0b0c", cert.SerialNumber);
    // The thumbprint bytes are compared, as hex, with the SHA-1 of the fixture's DER.
    EXPECT_EQ(ThumbprintOf(alice), Hex(cert.Thumbprint, sizeof(cert.Thumbprint)));
    EXPECT_EQ(2048u, cert.KeyLength);
    EXPECT_EQ(1u, cert.TimeState) << "30 days left inside a 60-day warning span";
    FILETIME notBefore = {}, notAfter = {};
    ASSERT_TRUE(SystemTimeToFileTime(&cert.NotBefore, &notBefore));
    ASSERT_TRUE(SystemTimeToFileTime(&cert.NotAfter, &notAfter));
    // FILETIME counts 100 ns ticks, so a day is 86400 × 10^7 = 864000000000 ticks. The high-word
    // difference is scaled by 2^32, and the total divided by that gives the lifetime, 30 days for
    // this fixture.
    const double days = ((static_cast<double>(notAfter.dwHighDateTime) - notBefore.dwHighDateTime) * 4294967296.0 +
                         (static_cast<double>(notAfter.dwLowDateTime) - notBefore.dwLowDateTime)) / 864000000000.0;
    EXPECT_NEAR(30.0, days, 0.01);

    const USBKeyCSPInfo& b = keys[1];
    EXPECT_EQ(L"KEY-B", b.KeySN);
    EXPECT_NE(0u, b.Status.KeyLock);
    EXPECT_EQ(1u, b.Status.InitPin);
    EXPECT_EQ(2u, b.Status.PINRetry);
    EXPECT_TRUE(b.Certificates.empty()) << "a key without certificates is still listed";

    const USBKeyCSPInfo& d = keys[2];
    EXPECT_EQ(4u, d.Type);
    ASSERT_EQ(1u, d.Certificates.size());
    // The old and the renewed certificate share a name and are both in MY. Only the renewed one's
    // thumbprint is reported, and with 400 days left its TimeState is 0.
    EXPECT_EQ(ThumbprintOf(doraNew), Hex(d.Certificates[0].Thumbprint, 20))
        << "of an old and a renewed certificate under one name, the renewed one";
    EXPECT_EQ(0u, d.Certificates[0].TimeState);

    // One type alone, and a type without a key.
    USBKeyCSPInfoList one;
    // Reads a single type with a span of 0; the result is appended to the list.
    ASSERT_EQ(S_OK, GetSpecifyKeyCSPInfo(4, &now, 0, one));
    ASSERT_EQ(1u, one.size());
    // No key of type 2 is inserted, so the call fails with USBKEY_E_NOT_INSERTED.
    EXPECT_EQ(USBKEY_E_NOT_INSERTED, GetSpecifyKeyCSPInfo(2, &now, 0, one));
    EXPECT_EQ(1u, one.size()) << "a failure appends nothing";
}
