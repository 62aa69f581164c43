// A folder of a test's own below the demo bank's download root, so that a
// test can publish the files it needs (an update index and its package, a
// template, a news file) next to its code. Removed with its content when the
// object dies.
//
// The program that uses it defines VARDEN_DEMO_TREE_DIR, the Windows path of
// the bank's download root (drive Z: under Wine).
#pragma once

#include <windows.h>
#include <string>

class PublishedTree {
public:
    // A new folder "<root>\<group>\<unique name>".
    explicit PublishedTree(const wchar_t* lpwGroup);
    ~PublishedTree();
    PublishedTree(const PublishedTree&) = delete;
    PublishedTree& operator=(const PublishedTree&) = delete;

    // "https://ebank.varden.test:9444/perdemo/qmtx/<group>/<name>", no
    // trailing slash: a download server URL.
    const std::wstring& Url() const { return m_url; }
    // "/perdemo/qmtx/<group>/<name>/<relative>" with '/', for fault rules.
    std::wstring ServerPath(const std::wstring& relative) const;
    // The local file behind a relative path ('/' or '\').
    std::wstring File(const std::wstring& relative) const;
    // Writes bytes there, creating the folders on the way.
    void Write(const std::wstring& relative, const std::string& bytes) const;
    void Remove(const std::wstring& relative) const;

private:
    std::wstring m_folder;
    std::wstring m_serverPath;
    std::wstring m_url;
};

// Writes bytes into a file, creating its folders; false on failure.
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
// The bytes of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::wstring& path);
