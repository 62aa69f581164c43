/*
 * Tests for the key libraries, driven through their plain-named stdcall exports. Each fixture test
 * points the key store at a fresh temporary folder through an environment variable. It then writes
 * key records, certificate files and per-type switch files there, and loads a library to check
 * what it reports. Library resolves exports by name. TwoCall runs the size-then-fill text
 * protocol, with guard bytes after the buffer. Several tests rewrite the switch file after the
 * library is loaded and expect the next call to follow the new contents.
 */
#include "usbkey/store/KeyStore.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <fstream>
#include <iterator>
#include <thread>

using namespace softkey;

namespace {

using NoArgFn = DWORD(__stdcall*)();
using CountFn = DWORD(__stdcall*)(DWORD*);
using TextFn = DWORD(__stdcall*)(DWORD*, char*);
using KeyTextFn = DWORD(__stdcall*)(const char*, DWORD*, char*);
using KeyValueFn = DWORD(__stdcall*)(const char*, DWORD*);

// The nine exports every shipped library must provide. Each entry is looked up by its exact plain
// name.
const char* const kExports[] = {"CheckKeyInsert", "GetKeyCount", "GetCSPName", "GetKeySN",         "GetCertCN",
                                "GetPINRetry",    "CheckInitPin", "CheckKeyLock", "SoftKeyOverlapCount"};

std::wstring DistLibrary(DWORD type)
{
    // Indexed by type - 1, so only types 1, 2, 4 and 8 have a library name; the null slots sit at
    // types 3, 5, 6 and 7.
    const wchar_t* names[] = {L"Key.VRD.FeiTianFirst.x86.dll", L"Key.VRD.FeiTianPreSecond.x86.dll", nullptr,
                              L"Key.VRD.FeiTianSecond.x86.dll", nullptr, nullptr, nullptr,
                              L"Key.VRD.TodosPreSecond.x86.dll"};
    return std::wstring(SOFTKEY_DIST_DIR) + L"\\" + names[type - 1];
}

std::wstring TestLibrary(const wchar_t* name)
{
    return std::wstring(SOFTKEY_TEST_DIR) + L"\\" + name;
}

class Library {
public:
    explicit Library(const std::wstring& path) : m_module(LoadLibraryW(path.c_str()))
    {
        // EXPECT rather than ASSERT, so a failed load is recorded and the test goes on; Find then
        // returns null for every name.
        EXPECT_NE(nullptr, m_module) << "cannot load " << testing::PrintToString(path) << ", error " << GetLastError();
    }
    ~Library()
    {
        if (m_module) {
            FreeLibrary(m_module);
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    FARPROC Find(const char* name) const { return m_module ? GetProcAddress(m_module, name) : nullptr; }
    template <class F>
    F Get(const char* name) const
    {
        // The one-line wrappers below call the returned pointer at once, so they rely on the
        // export being present.
        FARPROC proc = Find(name);
        EXPECT_NE(nullptr, proc) << name;
        return reinterpret_cast<F>(proc);
    }

    DWORD CheckKeyInsert() const { return Get<NoArgFn>("CheckKeyInsert")(); }
    DWORD KeyCount(DWORD* count) const { return Get<CountFn>("GetKeyCount")(count); }
    DWORD Overlaps() const { return Get<NoArgFn>("SoftKeyOverlapCount")(); }
    DWORD KeyValue(const char* name, const char* serial, DWORD* value) const
    {
        return Get<KeyValueFn>(name)(serial, value);
    }

private:
    HMODULE m_module;
};

// One run of the two-call pattern: the sizing call, then the filling call
// with a zeroed buffer of length + 1 bytes. Bytes past the buffer are guarded.
struct Text {
    // Zero means success for both calls; a non-zero sizing status stops the run before any buffer
    // is made.
    DWORD status = 0;        // of the call that failed, else of the filling call
    DWORD sizedLength = 0;   // what the sizing call reported
    DWORD filledLength = 0;  // what the filling call reported
    std::string text;
    bool guardIntact = true;
};

template <class Call>
Text TwoCall(Call call, DWORD extraSize = 1)
{
    Text result;
    // A value the library must overwrite. If the sizing call leaves it alone, sizedLength shows
    // 0xFFFF.
    DWORD length = 0xFFFF;
    result.status = call(&length, nullptr);
    result.sizedLength = length;
    if (result.status) {
        return result;
    }
    // With the default extraSize of 1, a reported length of 19 gives a 20-byte zeroed area
    // followed by 16 guard bytes of 0x5A.
    const DWORD size = length + extraSize;
    std::vector<char> buffer(size + 16, '\x5A');
    std::fill(buffer.begin(), buffer.begin() + size, '\0');
    DWORD inOut = size;
    result.status = call(&inOut, buffer.data());
    result.filledLength = inOut;
    // strnlen is capped at size, so a fill that leaves no terminator still yields at most size
    // characters.
    result.text.assign(buffer.data(), strnlen(buffer.data(), size));
    // Any write past the size that was offered changes a guard byte, and this check catches it.
    result.guardIntact = std::all_of(buffer.begin() + size, buffer.end(), [](char ch) { return ch == '\x5A'; });
    return result;
}

Text CSPName(const Library& lib, DWORD extraSize = 1)
{
    auto fn = lib.Get<TextFn>("GetCSPName");
    return TwoCall([fn](DWORD* length, char* buffer) { return fn(length, buffer); }, extraSize);
}

Text KeySN(const Library& lib)
{
    auto fn = lib.Get<TextFn>("GetKeySN");
    return TwoCall([fn](DWORD* length, char* buffer) { return fn(length, buffer); });
}

Text CertCN(const Library& lib, const char* serial)
{
    auto fn = lib.Get<KeyTextFn>("GetCertCN");
    return TwoCall([fn, serial](DWORD* length, char* buffer) { return fn(serial, length, buffer); });
}

std::string ReadFixture(const std::wstring& name)
{
    std::ifstream in((std::wstring(SOFTKEY_FIXTURE_DIR) + L"\\" + name).c_str(), std::ios::binary);
    EXPECT_TRUE(in.good()) << testing::PrintToString(name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VendorLibraryTest : public ::testing::Test {
protected:
    // The library finds the store through this variable, so it must be set before any Library is
    // constructed. TearDown clears it, so one test's store does not leak into the next.
    void SetUp() override { ASSERT_TRUE(SetEnvironmentVariableW(kStoreEnvironment, m_dir.Path().c_str())); }
    void TearDown() override { SetEnvironmentVariableW(kStoreEnvironment, nullptr); }

    // By default the key gets the default retry count and is initialized and unlocked. A failed
    // write stops only this helper, not the calling test.
    void AddKey(const wchar_t* serial, DWORD type, bool inserted, DWORD retries = kDefaultPinRetries,
                bool locked = false, bool initialized = true)
    {
        KeyRecord key;
        key.serial = serial;
        key.type = type;
        key.inserted = inserted;
        key.pinRetries = retries;
        key.locked = locked;
        key.initialized = initialized;
        Status status = WriteKey(key);
        ASSERT_TRUE(status) << testing::PrintToString(status.message);
    }
    void PutCertificate(const wchar_t* serial, const wchar_t* container, const wchar_t* file, const std::string& der)
    {
        std::wstring folder;
        // ContainerFolder maps serial and container to the store folder; SHCreateDirectoryExW
        // creates any missing levels of that path.
        ASSERT_TRUE(ContainerFolder(serial, container, &folder));
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        std::ofstream out((folder + L"\\" + file).c_str(), std::ios::binary);
        out << der;
    }
    void SetSwitches(DWORD type, const std::string& text)
    {
        CreateDirectoryW(m_dir.File(L"Types").c_str(), nullptr);
        // Each call overwrites the whole file, so only the lines passed in the latest call apply.
        // Every line sits under the [Library] section.
        m_dir.WriteBytes(L"Types\\" + std::to_wstring(type) + L".ini", "[Library]\r\n" + text);
    }

    TempDir m_dir;
};

}  // namespace

TEST(VendorLibraryExports, EachLibraryExportsItsFunctionsUnderTheirPlainNames)
{
    struct Case {
        std::wstring path;
        const char* missing;
    };
    const Case cases[] = {
        {DistLibrary(1), nullptr},
        {DistLibrary(2), nullptr},
        {DistLibrary(4), nullptr},
        {DistLibrary(8), nullptr},
        {TestLibrary(L"Key.VRD.NoCheckKeyInsert.x86.dll"), "CheckKeyInsert"},
        {TestLibrary(L"Key.VRD.NoGetCertCN.x86.dll"), "GetCertCN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        Library lib(c.path);
        for (const char* name : kExports) {
            // A library is expected to export every name except the one its case marks missing; a
            // null missing means all nine.
            const bool wanted = !c.missing || strcmp(name, c.missing) != 0;
            EXPECT_EQ(wanted, lib.Find(name) != nullptr) << name;
        }
        // The names must be undecorated, so neither stdcall-decorated form of GetKeyCount@4 may
        // resolve.
        EXPECT_EQ(nullptr, lib.Find("GetKeyCount@4"));
        EXPECT_EQ(nullptr, lib.Find("_GetKeyCount@4"));
    }
}

TEST_F(VendorLibraryTest, EachLibrarySeesTheInsertedKeysOfItsOwnType)
{
    AddKey(L"K2", 2, true);
    AddKey(L"K4b", 4, true);
    AddKey(L"K4a", 4, true);
    AddKey(L"K4c", 4, false);
    AddKey(L"K8", 8, false);
    struct Case {
        DWORD type;
        DWORD inserted;
        DWORD count;
        const char* serials;
    };
    // Type 4 has K4b and K4a inserted and K4c removed. Its count is therefore 2, and the serials
    // come back sorted and joined by '|' as "K4a|K4b", a length of 7. Type 8's only key is not
    // inserted, so it reports 0 and an empty list.
    const Case cases[] = {{1, 0, 0, ""}, {2, 1, 1, "K2"}, {4, 1, 2, "K4a|K4b"}, {8, 0, 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Library lib(DistLibrary(c.type));
        EXPECT_EQ(c.inserted, lib.CheckKeyInsert());
        // The count starts at 99 so a call that writes nothing cannot pass as 0.
        DWORD count = 99;
        EXPECT_EQ(0u, lib.KeyCount(&count));
        EXPECT_EQ(c.count, count);
        Text sn = KeySN(lib);
        EXPECT_EQ(0u, sn.status);
        EXPECT_EQ(strlen(c.serials), sn.sizedLength);
        EXPECT_EQ(c.serials, sn.text);
        Text csp = CSPName(lib);
        EXPECT_EQ(0u, csp.status);
        EXPECT_EQ("Varden Soft Key CSP", csp.text);
        EXPECT_EQ(csp.text.size(), csp.sizedLength);
        EXPECT_EQ(csp.text.size(), csp.filledLength);
    }
}

TEST_F(VendorLibraryTest, KeyStatusComesFromTheKeyAndUnknownSerialsFail)
{
    AddKey(L"Plain", 1, true);
    AddKey(L"Locked1", 1, true, 0, true);
    AddKey(L"Uninit", 1, true, 3, false, false);
    AddKey(L"Removed1", 1, false);
    AddKey(L"Other", 2, true);
    Library lib(DistLibrary(1));

    struct Good {
        const char* serial;
        DWORD retries, initFlag, lockFlag;
    };
    // "uninit" is looked up in lower case against the stored "Uninit", so serial matching ignores
    // case. Plain was written with the default retry count, which is expected back as 6.
    for (const Good& c : {Good{"Plain", 6, 1, 0}, Good{"Locked1", 0, 1, 1}, Good{"uninit", 3, 0, 0}}) {
        SCOPED_TRACE(c.serial);
        DWORD value = 99;
        EXPECT_EQ(0u, lib.KeyValue("GetPINRetry", c.serial, &value));
        EXPECT_EQ(c.retries, value);
        EXPECT_EQ(0u, lib.KeyValue("CheckInitPin", c.serial, &value));
        EXPECT_EQ(c.initFlag, value);
        EXPECT_EQ(0u, lib.KeyValue("CheckKeyLock", c.serial, &value));
        EXPECT_EQ(c.lockFlag, value);
        EXPECT_EQ(0u, CertCN(lib, c.serial).status);  // a locked key still answers
    }

    const std::string tooLong(33, 'A');
    // A removed key, a key of another type, an unknown serial, path-like text, an empty string, 33
    // characters and null must all fail. The value must keep its 99.
    for (const char* serial : {"Removed1", "Other", "Nobody", "..\\x", "a/b", "", tooLong.c_str(), (const char*)nullptr}) {
        SCOPED_TRACE(serial ? serial : "(null)");
        for (const char* name : {"GetPINRetry", "CheckInitPin", "CheckKeyLock"}) {
            DWORD value = 99;
            EXPECT_NE(0u, lib.KeyValue(name, serial, &value)) << name;
            EXPECT_EQ(99u, value) << name;
        }
        EXPECT_NE(0u, CertCN(lib, serial).status);
    }

    // Null out-parameters fail instead of crashing.
    EXPECT_EQ(static_cast<DWORD>(E_POINTER), lib.KeyCount(nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_POINTER), lib.KeyValue("GetPINRetry", "Plain", nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_POINTER), lib.Get<TextFn>("GetKeySN")(nullptr, nullptr));
}

TEST_F(VendorLibraryTest, CertificateNamesComeFromEveryContainerOfTheKey)
{
    AddKey(L"C1", 4, true, 6, true);
    AddKey(L"Empty", 4, true);
    // Only Signature.cer and Exchange.cer are read, so container C's Other.cer adds nothing.
    // Container D's certificate has no common name and adds nothing either. The two distinct names
    // appear once each, even though each is stored twice.
    const std::string alice = ReadFixture(L"alice.cer"), bob = ReadFixture(L"bob.cer");
    PutCertificate(L"C1", L"{00000000-0000-4000-8000-00000000000A}", L"Signature.cer", alice);
    PutCertificate(L"C1", L"{00000000-0000-4000-8000-00000000000A}", L"Exchange.cer", bob);
    PutCertificate(L"C1", L"{00000000-0000-4000-8000-00000000000B}", L"Exchange.cer", alice);
    PutCertificate(L"C1", L"{00000000-0000-4000-8000-00000000000C}", L"Other.cer", bob);
    PutCertificate(L"C1", L"{00000000-0000-4000-8000-00000000000D}", L"Signature.cer", ReadFixture(L"nocn.cer"));
    Library lib(DistLibrary(4));

    // Lower-case "c1" must still find key C1.
    Text names = CertCN(lib, "c1");
    EXPECT_EQ(0u, names.status);
    EXPECT_EQ("Alice Zhang|Bob Li", names.text);
    EXPECT_EQ(names.text.size(), names.sizedLength);

    Text none = CertCN(lib, "Empty");
    EXPECT_EQ(0u, none.status);
    // A key with no certificates succeeds with a length of 0, not an error.
    EXPECT_EQ(0u, none.sizedLength);

    // A damaged certificate file is an error, not a silently shorter list.
    PutCertificate(L"C1", L"{00000000-0000-4000-8000-00000000000E}", L"Exchange.cer", "not a certificate");
    EXPECT_NE(0u, CertCN(lib, "C1").status);
}

TEST_F(VendorLibraryTest, SwitchesChangeWhatTheLibraryReports)
{
    AddKey(L"S1", 2, true);
    AddKey(L"S2", 2, true);
    PutCertificate(L"S1", L"{1}", L"Signature.cer", ReadFixture(L"alice.cer"));
    Library lib(DistLibrary(2));

    SetSwitches(2, "CSPName=Other Provider\r\n");
    EXPECT_EQ("Other Provider", CSPName(lib).text);

    struct LengthCase {
        const char* switchLine;
        Text (*read)(const Library&);
    };
    // Each switch forces one text export's sizing call to report length 0. The filling call then
    // gets a single zeroed byte plus guard bytes.
    const LengthCase zeroCases[] = {
        {"CSPNameLength0=1", [](const Library& l) { return CSPName(l); }},
        {"KeySNLength0=1", [](const Library& l) { return KeySN(l); }},
        {"CertCNLength0=1", [](const Library& l) { return CertCN(l, "S1"); }},
    };
    for (const LengthCase& c : zeroCases) {
        SCOPED_TRACE(c.switchLine);
        SetSwitches(2, std::string(c.switchLine) + "\r\n");
        Text text = c.read(lib);
        EXPECT_EQ(0u, text.sizedLength);
        EXPECT_TRUE(text.guardIntact);  // a caller that goes on anyway gets no more than it gave
    }

    // The filling call lies about the length but writes no more than it was given.
    for (LONG delta : {5L, -3L}) {
        SCOPED_TRACE(delta);
        SetSwitches(2, "SecondCallLengthDelta=" + std::to_string(delta) + "\r\n");
        for (const LengthCase& c : zeroCases) {
            Text text = c.read(lib);
            EXPECT_EQ(0u, text.status);
            // With a delta of 5 the filling call reports the true length plus 5, and with -3 it
            // reports 3 less. The text read back still has the sized length.
            EXPECT_EQ(text.sizedLength + delta, text.filledLength);
            EXPECT_EQ(text.sizedLength, text.text.size());
            EXPECT_TRUE(text.guardIntact);
        }
    }

    // 2148532270 is the decimal form of the 0x8010002E expected back. GetKeyCount returns it as
    // its status, while CheckKeyInsert is unaffected and still sees the inserted keys.
    SetSwitches(2, "KeyCountStatus=2148532270\r\n");
    DWORD count = 99;
    EXPECT_EQ(0x8010002Eu, lib.KeyCount(&count));
    EXPECT_EQ(1u, lib.CheckKeyInsert());

    // A damaged switch file makes every call fail rather than guess.
    SetSwitches(2, "CallDelayMs=soon\r\n");
    EXPECT_EQ(0u, lib.CheckKeyInsert());
    EXPECT_NE(0u, lib.KeyCount(&count));
    EXPECT_NE(0u, CSPName(lib).status);
    EXPECT_NE(0u, KeySN(lib).status);
    DWORD value = 0;
    EXPECT_NE(0u, lib.KeyValue("CheckKeyLock", "S1", &value));
}

TEST_F(VendorLibraryTest, AFillingCallWithASmallerBufferWritesNoMore)
{
    Library lib(DistLibrary(8));
    auto fn = lib.Get<TextFn>("GetCSPName");
    char buffer[16];
    memset(buffer, '\x5A', sizeof(buffer));
    // The buffer offered is 6 bytes, shorter than the 19-character name. The call must fail with
    // the more-data status, fill exactly those 6 bytes, leave byte 6 untouched and report the full
    // length.
    DWORD size = 6;
    EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_MORE_DATA)), fn(&size, buffer));
    EXPECT_EQ(std::string("Varden"), std::string(buffer, 6));
    EXPECT_EQ('\x5A', buffer[6]);
    EXPECT_EQ(strlen("Varden Soft Key CSP"), size);

    // Exactly the length without room for the terminator: the text, no more.
    Text exact = CSPName(lib, 0);
    EXPECT_EQ(0u, exact.status);
    EXPECT_EQ("Varden Soft Key CSP", exact.text);
    EXPECT_TRUE(exact.guardIntact);
}

TEST_F(VendorLibraryTest, OverlappingCallsAreCounted)
{
    AddKey(L"O1", 1, true);
    // A 40 ms delay per call keeps each call running long enough for two threads' calls to
    // overlap.
    SetSwitches(1, "CallDelayMs=40\r\n");
    Library lib(DistLibrary(1));
    auto keyCount = lib.Get<CountFn>("GetKeyCount");

    // The counter belongs to the loaded library and is not reset, so the checks compare against
    // its starting value rather than zero.
    const DWORD before = lib.Overlaps();
    for (int i = 0; i < 3; ++i) {
        DWORD count = 0;
        keyCount(&count);
    }
    EXPECT_EQ(before, lib.Overlaps()) << "one thread alone never overlaps";

    auto worker = [keyCount] {
        for (int i = 0; i < 5; ++i) {
            DWORD count = 0;
            keyCount(&count);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Two threads making five delayed calls each must raise the counter at least once.
    EXPECT_GT(lib.Overlaps(), before);
}
