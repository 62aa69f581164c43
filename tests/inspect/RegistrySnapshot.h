// Keeps a registry key (with everything under it) or one value as it was:
// captured on construction, put back on destruction, so that tests can change
// the current user's real browser settings and leave them as they found them.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

class RegistrySnapshot {
public:
    // The key is opened for reading only. When it cannot be opened, m_bExisted stays false, and
    // Restore later removes whatever the test created at the path.
    RegistrySnapshot(HKEY hRoot, std::wstring path) : m_hRoot(hRoot), m_path(std::move(path))
    {
        HKEY hKey = NULL;
        m_bExisted = RegOpenKeyExW(m_hRoot, m_path.c_str(), 0, KEY_READ, &hKey) == ERROR_SUCCESS;
        if (m_bExisted) {
            Capture(hKey, m_tree);
            RegCloseKey(hKey);
        }
    }
    // A test may call Restore earlier; running it again here gives the same result, since it
    // always deletes before rewriting.
    ~RegistrySnapshot() { Restore(); }
    // Copying is deleted because each copy would restore the key again on its own destruction.
    RegistrySnapshot(const RegistrySnapshot&) = delete;
    RegistrySnapshot& operator=(const RegistrySnapshot&) = delete;

    void Restore()
    {
        // Deleting first removes keys and values the test added, which a plain rewrite would leave
        // in place.
        RegDeleteTreeW(m_hRoot, m_path.c_str());
        RegDeleteKeyW(m_hRoot, m_path.c_str());
        if (!m_bExisted) {
            return;
        }
        HKEY hKey = NULL;
        // No view flag is passed, so the key is created in the same default view the constructor
        // read from.
        if (RegCreateKeyExW(m_hRoot, m_path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &hKey, NULL) == ERROR_SUCCESS) {
            Write(hKey, m_tree);
            RegCloseKey(hKey);
        }
    }

private:
    // Keeps the raw bytes and the type of one value, so any type is written back unchanged.
    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // Children keep the enumeration order of the key at capture time.
    struct Node {
        std::vector<Value> values;
        std::vector<std::pair<std::wstring, Node>> children;
    };

    static void Capture(HKEY hKey, Node& node)
    {
        for (DWORD i = 0;; ++i) {
            // 16384 wide characters fit the longest value name the registry allows plus its
            // terminator; key names below are at most 255 characters, hence 256.
            wchar_t name[16384];
            DWORD cchName = 16384;
            DWORD type = 0;
            DWORD cbData = 0;
            // The first call asks only for the type and byte size. Enumeration stops at the first
            // error, normally ERROR_NO_MORE_ITEMS.
            if (RegEnumValueW(hKey, i, name, &cchName, NULL, &type, NULL, &cbData) != ERROR_SUCCESS) {
                break;
            }
            // cchName comes back without the terminator, so the name keeps its exact length,
            // including the empty name of a key's default value.
            Value value{std::wstring(name, cchName), type, std::vector<BYTE>(cbData)};
            DWORD cbRead = cbData;
            // A zero-size value passes a null buffer, since data() of an empty vector may be null.
            RegQueryValueExW(hKey, value.name.c_str(), NULL, NULL, cbData ? value.data.data() : NULL, &cbRead);
            node.values.push_back(std::move(value));
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD cchName = 256;
            if (RegEnumKeyExW(hKey, i, name, &cchName, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
                break;
            }
            HKEY hChild = NULL;
            // A subkey that cannot be opened for reading is left out of the snapshot and so is not
            // restored.
            if (RegOpenKeyExW(hKey, name, 0, KEY_READ, &hChild) == ERROR_SUCCESS) {
                node.children.emplace_back(std::wstring(name, cchName), Node());
                Capture(hChild, node.children.back().second);
                RegCloseKey(hChild);
            }
        }
    }

    static void Write(HKEY hKey, const Node& node)
    {
        // Values go first; then each child is created and filled recursively, rebuilding the tree
        // from the top down.
        for (const Value& value : node.values) {
            RegSetValueExW(hKey, value.name.c_str(), 0, value.type, value.data.empty() ? NULL : value.data.data(),
                           static_cast<DWORD>(value.data.size()));
        }
        for (const auto& child : node.children) {
            HKEY hChild = NULL;
            if (RegCreateKeyExW(hKey, child.first.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &hChild, NULL) ==
                ERROR_SUCCESS) {
                Write(hChild, child.second);
                RegCloseKey(hChild);
            }
        }
    }

    HKEY m_hRoot;
    std::wstring m_path;
    bool m_bExisted = false;
    Node m_tree;
};

// One value of a key: its old data back, or no value when it had none.
class RegistryValueSnapshot {
public:
    // A missing key or value leaves m_bExisted false, and the destructor then deletes the value.
    RegistryValueSnapshot(HKEY hRoot, std::wstring path, std::wstring name)
        : m_hRoot(hRoot), m_path(std::move(path)), m_name(std::move(name))
    {
        HKEY hKey = NULL;
        if (RegOpenKeyExW(m_hRoot, m_path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
            return;
        }
        DWORD cbData = 0;
        if (RegQueryValueExW(hKey, m_name.c_str(), NULL, &m_type, NULL, &cbData) == ERROR_SUCCESS) {
            m_data.resize(cbData);
            // The second query reads the data into a buffer sized by the first.
            RegQueryValueExW(hKey, m_name.c_str(), NULL, &m_type, cbData ? m_data.data() : NULL, &cbData);
            m_bExisted = true;
        }
        RegCloseKey(hKey);
    }
    ~RegistryValueSnapshot()
    {
        HKEY hKey = NULL;
        // The key is created again if the test deleted it, so the old value has somewhere to go.
        if (RegCreateKeyExW(m_hRoot, m_path.c_str(), 0, NULL, 0, KEY_SET_VALUE, NULL, &hKey, NULL) != ERROR_SUCCESS) {
            return;
        }
        if (m_bExisted) {
            RegSetValueExW(hKey, m_name.c_str(), 0, m_type, m_data.empty() ? NULL : m_data.data(),
                           static_cast<DWORD>(m_data.size()));
        } else {
            RegDeleteValueW(hKey, m_name.c_str());
        }
        RegCloseKey(hKey);
    }
    RegistryValueSnapshot(const RegistryValueSnapshot&) = delete;
    RegistryValueSnapshot& operator=(const RegistryValueSnapshot&) = delete;

private:
    HKEY m_hRoot;
    std::wstring m_path;
    std::wstring m_name;
    bool m_bExisted = false;
    DWORD m_type = 0;
    std::vector<BYTE> m_data;
};
