/*
 * Adapts the key store's functions to the provider's types. The validity checks pass straight
 * through, and KeyFolder turns a failed lookup into an empty string. ReadKey maps the store's
 * not-found code to ERROR_FILE_NOT_FOUND and returns any other failure code as a DWORD. ListKeys
 * keeps only each key's serial and inserted state.
 */
#include "usbkey/csp/StoreAccess.h"

#include "usbkey/store/KeyStore.h"

namespace softkeycsp::store {

bool IsValidSerial(const std::wstring& serial)
{
    return softkey::IsValidSerial(std::wstring_view(serial));
}

bool IsValidContainerName(const std::wstring& name)
{
    return softkey::IsValidContainerName(name);
}

std::wstring KeyFolder(const std::wstring& serial)
{
    std::wstring folder;
    return softkey::KeyFolder(serial, &folder) ? folder : std::wstring();
}

DWORD ReadKey(const std::wstring& serial, KeyState& key)
{
    softkey::KeyRecord record;
    const softkey::Status status = softkey::ReadKey(serial, &record);
    if (!status) {
        return status.hr == softkey::kKeyNotFound ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                                                  : static_cast<DWORD>(status.hr);
    }
    key.Serial = record.serial;
    key.Inserted = record.inserted;
    return ERROR_SUCCESS;
}

void ListKeys(std::vector<KeyState>& keys)
{
    keys.clear();
    std::vector<softkey::KeyRecord> records;
    // A failed listing leaves keys empty, the same as an empty store.
    if (!softkey::ListKeys(&records)) {
        return;
    }
    for (const softkey::KeyRecord& record : records) {
        keys.push_back(KeyState{record.serial, record.inserted});
    }
}

}  // namespace softkeycsp::store
