// Why a file could not be used, in the words a help desk acts on.
#include "Cli.h"

#include "engine/XMLParsing.h"
#include "platform/Result.h"

namespace cli {

namespace {

// A path whose attributes cannot be read counts as not a folder.
bool IsFolder(const std::wstring& path)
{
    const DWORD dwAttributes = GetFileAttributesW(path.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// The folder check runs before the code is examined, so a folder path gets the folder text
// whatever hr is. A code not handled below returns an empty string.
std::wstring DescribeFileFailure(const std::wstring& path, HRESULT hr)
{
    // Opening a folder as a file fails as "access denied"; say what it is.
    if (IsFolder(path)) {
        return L"is a folder, not a file";
    }
    switch (static_cast<DWORD>(hr)) {
    case 0x80070002:  // ERROR_FILE_NOT_FOUND
        return L"not found";
    case 0x80070003:  // ERROR_PATH_NOT_FOUND
        return L"not found (its folder does not exist)";
    case 0x80070005:  // ERROR_ACCESS_DENIED
        return L"access denied";
    case 0x80070020:  // ERROR_SHARING_VIOLATION
    case 0x80070021:  // ERROR_LOCK_VIOLATION
        return L"in use by another program";
    case 0x8007007B:  // ERROR_INVALID_NAME
    case 0x800700A1:  // ERROR_BAD_PATHNAME
        return L"not a valid file name";
    case 0x80070070:  // ERROR_DISK_FULL
    case 0x80070027:  // ERROR_HANDLE_DISK_FULL
        return L"the disk is full";
    case 0x80070013:  // ERROR_WRITE_PROTECT
        return L"the medium is write-protected";
    case 0x800B0100:  // TRUST_E_NOSIGNATURE
        return L"not a signed program (it carries no Authenticode signature)";
    case 0x800B0003:  // TRUST_E_SUBJECT_FORM_UNKNOWN
        return L"not a program file (no form that can carry a signature)";
    case 0x80090004:  // NTE_BAD_LEN
    case 0x80090005:  // NTE_BAD_DATA
        return L"damaged file or wrong key (it does not decipher with this program's configuration key)";
    case static_cast<DWORD>(VARDEN_E_NOT_FOUND):
    // For the two document errors, the text from GetTemplateParseProblem is preferred when it is
    // not empty. Otherwise a general reason is chosen by code.
    case static_cast<DWORD>(VARDEN_E_BAD_DOCUMENT): {
        const std::wstring problem = GetTemplateParseProblem();
        if (!problem.empty()) {
            return problem;
        }
        return hr == VARDEN_E_NOT_FOUND ? L"a required element is missing"
                                                      : L"malformed (wrong root or declaration, or a value "
                                                        L"longer than its field)";
    }
    default:
        return std::wstring();
    }
}

// Builds "cannot VERB PATH", adding ": reason" when one is known. For example, verb "write the
// trace to", path "t.etl" and an access-denied code give "cannot write the trace to t.etl: access
// denied".
int FailFile(HRESULT hr, const std::wstring& verb, const std::wstring& path)
{
    std::wstring reason = DescribeFileFailure(path, hr);
    if (reason.empty()) {
        return Fail(hr, L"cannot " + verb + L" " + path);
    }
    return Fail(hr, L"cannot " + verb + L" " + path + L": " + reason);
}

}  // namespace cli
