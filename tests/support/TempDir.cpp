/*
 * Creates and removes throw-away folders. NewTempFolder makes a folder under the temporary path,
 * named from a fresh GUID. TempDir owns that folder, deletes it with RemoveTree when destroyed,
 * and reads, writes and checks files inside it by name. TempProgramDir also sets the program
 * directory to that folder while it lives.
 */
#include "TempDir.h"

#include "platform/ProgramDir.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

namespace {

std::wstring NewTempFolder()
{
    wchar_t wszTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, wszTemp);
    GUID guid = {};
    CoCreateGuid(&guid);
    wchar_t wszName[64] = {};
    // Data1 0x1a2b3c4d and Data2 0x5e6f give "varden-test-1a2b3c4d5e6f"; GetTempPathW's result
    // already ends with a backslash.
    _snwprintf(wszName, 63, L"varden-test-%08lx%04x", guid.Data1, guid.Data2);
    std::wstring path = std::wstring(wszTemp) + wszName;
    CreateDirectoryW(path.c_str(), NULL);
    return path;
}

}  // namespace

void RemoveTree(const std::wstring& path)
{
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            // Skipping these keeps the recursion from going back into the same folder or its
            // parent.
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring child = path + L"\\" + name;
            // Cleared first, so read-only entries can be deleted.
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    // Runs after the loop has emptied the folder, which RemoveDirectoryW requires.
    RemoveDirectoryW(path.c_str());
}

TempDir::TempDir() : m_path(NewTempFolder()) {}

TempDir::~TempDir()
{
    RemoveTree(m_path);
}

void TempDir::WriteBytes(const std::wstring& name, const std::string& bytes) const
{
    std::ofstream out(File(name).c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

std::string TempDir::ReadBytes(const std::wstring& name) const
{
    std::ifstream in(File(name).c_str(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempDir::Exists(const std::wstring& name) const
{
    return GetFileAttributesW(File(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TempProgramDir::TempProgramDir()
{
    SetProgramDirectory(Path().c_str());
}

TempProgramDir::~TempProgramDir()
{
    // This body runs before ~TempDir removes the folder, so the program directory is unset before
    // its folder goes.
    SetProgramDirectory(NULL);
}
