#include "platform/UIStrings.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Step.h"

namespace {

// A string table resource holds 16 entries per block: block n (its
// resource name) carries ids (n - 1) * 16 to (n - 1) * 16 + 15, each entry a
// 16-bit length followed by that many UTF-16 units, not zero terminated.
constexpr UINT kEntriesPerBlock = 16;

using TextMap = std::map<std::pair<LANGID, UINT>, std::wstring>;

struct BlockList {
    std::vector<UINT> blocks;
};

struct LanguageList {
    std::vector<LANGID> languages;
};

BOOL CALLBACK CollectBlock(HMODULE, LPCWSTR, LPWSTR lpwName, LONG_PTR lParam)
{
    // String blocks are always numbered; a named one is no string table.
    if (IS_INTRESOURCE(lpwName))
        reinterpret_cast<BlockList*>(lParam)->blocks.push_back(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpwName)));
    return TRUE;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD wLanguage, LONG_PTR lParam)
{
    reinterpret_cast<LanguageList*>(lParam)->languages.push_back(wLanguage);
    return TRUE;
}

// Copies the non-empty entries of one block into the map. A block whose
// entries run past its resource size is read up to the last whole entry.
HRESULT ReadStringBlock(HMODULE hModule, UINT uBlock, LANGID wLanguage, TextMap& texts)
{
    TraceHelper trace("ReadStringBlock");
    HRSRC hInfo = FindResourceExW(hModule, RT_STRING, MAKEINTRESOURCEW(uBlock), wLanguage);
    STEP_BOOL("FindResourceExW", hInfo != NULL);
    HGLOBAL hData = LoadResource(hModule, hInfo);
    STEP_BOOL("LoadResource", hData != NULL);
    const DWORD cbData = SizeofResource(hModule, hInfo);
    const auto* p = static_cast<const WCHAR*>(LockResource(hData));
    STEP_IF("LockResource", p == NULL, E_UNEXPECTED);
    const size_t cchData = cbData / sizeof(WCHAR);
    size_t pos = 0;
    for (UINT i = 0; i < kEntriesPerBlock; ++i) {
        STEP_IF("Check entry length", pos >= cchData || p[pos] > cchData - pos - 1,
                HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND));
        const size_t cch = p[pos];
        if (cch > 0)
            texts[{wLanguage, (uBlock - 1) * kEntriesPerBlock + i}].assign(p + pos + 1, cch);
        pos += cch + 1;
    }
    return S_OK;
}

// Every string table of the module that holds this code, in every language.
TextMap ReadStringTables()
{
    TraceHelper trace("ReadStringTables");
    TextMap texts;
    HMODULE hModule = NULL;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&ReadStringTables), &hModule)) {
        LOG_STEP_FAILURE("GetModuleHandleExW", "bResult == FALSE", LastErrorResult());
        return texts;
    }
    BlockList blocks;
    if (!EnumResourceNamesW(hModule, RT_STRING, CollectBlock,
                            reinterpret_cast<LONG_PTR>(&blocks))) {
        LOG_STEP_FAILURE("EnumResourceNamesW", "bResult == FALSE", LastErrorResult());
        return texts;
    }
    for (UINT uBlock : blocks.blocks) {
        LanguageList languages;
        if (!EnumResourceLanguagesW(hModule, RT_STRING, MAKEINTRESOURCEW(uBlock),
                                    CollectLanguage, reinterpret_cast<LONG_PTR>(&languages))) {
            LOG_STEP_FAILURE("EnumResourceLanguagesW", "bResult == FALSE", LastErrorResult());
            continue;
        }
        // Only languages the block really has are asked for, so the
        // resource loader never substitutes another one.
        for (LANGID wLanguage : languages.languages)
            ReadStringBlock(hModule, uBlock, wLanguage, texts);
    }
    return texts;
}

const TextMap& StringTables()
{
    // Initialised once, by the first caller; the others wait for it.
    static const TextMap texts = ReadStringTables();
    return texts;
}

}  // namespace

LANGID UIStringLanguageId(DWORD dwLanguage)
{
    switch (dwLanguage) {
    case 0:
        return MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
    case 1:
        return MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL);
    case 2:
        return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    default:
        return 0;
    }
}

LPCWSTR FindUIString(UINT uId, LANGID wLanguage)
{
    const TextMap& texts = StringTables();
    const auto it = texts.find({wLanguage, uId});
    return it == texts.end() ? nullptr : it->second.c_str();
}

LPCWSTR LoadResString(UINT uId, DWORD dwLanguage)
{
    const LANGID wLanguage = UIStringLanguageId(dwLanguage);
    LPCWSTR lpwText = wLanguage == 0 ? nullptr : FindUIString(uId, wLanguage);
    return lpwText == nullptr ? L"" : lpwText;
}
