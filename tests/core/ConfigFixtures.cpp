/*
 * Builds the inputs and checks that the configuration tests share. Hex text, or a fixed formula,
 * becomes a byte string, and a folder is listed by sorted name. Plain text is passed through
 * EncryptConfigFile or DecryptConfigFile by way of a second TempDir, so the caller's folder holds
 * only the files under test, and the tests compare it against exact listings. ExpectStepLine
 * searches a TraceCapture for a step and checks the code recorded with it.
 */
#include "ConfigFixtures.h"

#include "core/ConfigCipher.h"

#include <gtest/gtest.h>
#include <algorithm>

std::string BytesFromHex(const char* lpHex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    // Two hex digits make one byte; the loop also stops when only one digit is left, so "abc"
    // yields the single byte 0xAB.
    for (size_t i = 0; lpHex[i] != '\0' && lpHex[i + 1] != '\0'; i += 2) {
        bytes += static_cast<char>((nibble(lpHex[i]) << 4) | nibble(lpHex[i + 1]));
    }
    return bytes;
}

std::string PatternBytes(size_t cbSize)
{
    std::string bytes(cbSize, '\0');
    for (size_t i = 0; i < cbSize; ++i) {
        // Byte i is (i*31+7) mod 256, e.g. i=0 gives 7 and i=9 gives 286-256=30; since 31 is odd
        // the pattern repeats only every 256 bytes.
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    }
    return bytes;
}

std::vector<std::wstring> ListFolder(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") {
                names.push_back(name);
            }
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    // Sorted so a test can compare with a fixed list whatever order the search returns.
    std::sort(names.begin(), names.end());
    return names;
}

void WriteEnciphered(const TempDir& dir, const std::wstring& name, const std::string& plain)
{
    TempDir scratch;
    scratch.WriteBytes(L"plain.txt", plain);
    // An ASSERT here ends only this helper, not the calling test.
    ASSERT_EQ(S_OK, EncryptConfigFile(scratch.File(L"plain.txt").c_str(), dir.File(name).c_str()));
}

std::string ReadDeciphered(const TempDir& dir, const std::wstring& name)
{
    TempDir scratch;
    const HRESULT hr = DecryptConfigFile(dir.File(name).c_str(), scratch.File(L"plain.txt").c_str());
    EXPECT_EQ(S_OK, hr);
    return SUCCEEDED(hr) ? scratch.ReadBytes(L"plain.txt") : std::string();
}

void ExpectStepLine(const TraceCapture& capture, const std::wstring& fragment, HRESULT code)
{
    TraceRecord record;
    if (!capture.FindStep(fragment, &record)) {
        // With no match, every recorded step line is printed so the failure shows what was logged
        // instead.
        std::wstring all;
        for (const std::wstring& line : capture.StepLines()) {
            all += line + L"\n";
        }
        ADD_FAILURE() << "no step line with \"" << testing::PrintToString(fragment) << "\"; recorded:\n"
                      << testing::PrintToString(all);
        return;
    }
    EXPECT_EQ(code, record.code) << testing::PrintToString(record.text);
}
