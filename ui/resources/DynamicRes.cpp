// The skin library's one function: which of its resources a dynamic-resource
// number names.
#include "ui/resources/DynamicRes.h"

namespace {

struct NumberToId {
    DWORD dwNumber;
    DWORD dwResId;
};

// Numbers 3 and 4 have no entry, so GetDynamicResID reports them as not found.
const NumberToId kResources[] = {
    {DYNRES_HELP_SIMPLIFIED_CHINESE, IDR_HELP_SIMPLIFIED_CHINESE},
    {DYNRES_HELP_TRADITIONAL_CHINESE, IDR_HELP_TRADITIONAL_CHINESE},
    {DYNRES_HELP_ENGLISH, IDR_HELP_ENGLISH},
    {DYNRES_SKIN_BLUE, IDR_SKIN_BLUE},
    {DYNRES_SKIN_GREY, IDR_SKIN_GREY},
    {DYNRES_SKIN_GREEN, IDR_SKIN_GREEN},
    {DYNRES_SKIN_ORANGE, IDR_SKIN_ORANGE},
};

}  // namespace

extern "C" HRESULT __stdcall GetDynamicResID(DWORD dwNumber, DWORD* pdwResId)
{
    if (pdwResId == nullptr) {
        return E_INVALIDARG;
    }
    // A linear search over the table; the first matching number wins.
    for (const NumberToId& entry : kResources) {
        if (entry.dwNumber == dwNumber) {
            *pdwResId = entry.dwResId;
            return S_OK;
        }
    }
    *pdwResId = 0;
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
}
