/*
 * Gives each test a uniquely named folder below the demo bank's download root, with the matching
 * server path and URL, so a file written with Write is served at ServerPath of the same relative
 * path. Two helpers convert between the local backslash form and the server's forward-slash form.
 */
#include "PublishedTree.h"

#include "TempDir.h"
#include "core/Misc.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

namespace {

constexpr wchar_t kDownloadServer[] = L"https://ebank.varden.test:9444";
constexpr wchar_t kDownloadPath[] = L"/perdemo/qmtx";

std::wstring WithBackslashes(std::wstring path)
{
    for (wchar_t& ch : path) {
        if (ch == L'/') {
            ch = L'\\';
        }
    }
    return path;
}

std::wstring WithSlashes(std::wstring path)
{
    for (wchar_t& ch : path) {
        if (ch == L'\\') {
            ch = L'/';
        }
    }
    return path;
}

}  // namespace

bool WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    // CreateDirectories is asked to make the folders leading to path before the file is opened.
    if (FAILED(CreateDirectories(path.c_str(), TRUE))) {
        return false;
    }
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

std::string ReadFileBytes(const std::wstring& path)
{
    // A file that cannot be opened gives a failed stream whose rdbuf insertion writes nothing, so
    // the result is empty.
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

PublishedTree::PublishedTree(const wchar_t* lpwGroup)
{
    std::wstring guid;
    CreateGUIDStr(guid);
    // Eight characters starting at index 1 of the GUID string name the folder, and the same name
    // is used in both the local folder and the URL.
    const std::wstring name = guid.substr(1, 8);
    m_folder = WithBackslashes(std::wstring(VARDEN_DEMO_TREE_DIR) + L"\\" + lpwGroup + L"\\" + name);
    m_serverPath = std::wstring(kDownloadPath) + L"/" + lpwGroup + L"/" + name;
    m_url = kDownloadServer + m_serverPath;
    EXPECT_TRUE(SUCCEEDED(CreateDirectories(m_folder.c_str(), FALSE))) << "cannot create the published folder";
}

PublishedTree::~PublishedTree()
{
    RemoveTree(m_folder);
}

std::wstring PublishedTree::ServerPath(const std::wstring& relative) const
{
    return m_serverPath + L"/" + WithSlashes(relative);
}

std::wstring PublishedTree::File(const std::wstring& relative) const
{
    return m_folder + L"\\" + WithBackslashes(relative);
}

void PublishedTree::Write(const std::wstring& relative, const std::string& bytes) const
{
    // In a void method, ASSERT returns only from Write; the calling test keeps running unless it
    // checks for a fatal failure.
    ASSERT_TRUE(WriteFileBytes(File(relative), bytes)) << "cannot publish a test file";
}

void PublishedTree::Remove(const std::wstring& relative) const
{
    DeleteSpecialFile(File(relative).c_str());
}
