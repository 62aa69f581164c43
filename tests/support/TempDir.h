// Throw-away folders for tests.
#pragma once

#include <windows.h>
#include <string>

// A new empty folder under the temporary directory, removed with its content
// when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::wstring& Path() const { return m_path; }
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }

    void WriteBytes(const std::wstring& name, const std::string& bytes) const;
    std::string ReadBytes(const std::wstring& name) const;
    bool Exists(const std::wstring& name) const;

private:
    std::wstring m_path;
};

// A TempDir that is also the program's directory while the object lives.
class TempProgramDir : public TempDir {
public:
    TempProgramDir();
    ~TempProgramDir();
};

// Deletes a folder tree (attributes reset first).
void RemoveTree(const std::wstring& path);
