// vardenctl cipher encrypt|decrypt: the configuration-file cipher.
#include "Cli.h"

#include "core/ConfigCipher.h"

namespace cli {

namespace {

// Which of the two files a failure concerns: the input when it is missing, a
// folder or does not decipher, else the output.
const std::wstring& FailedPath(const Args& args, HRESULT hr)
{
    // The input counts as a file only if it exists and is not a folder. A missing or folder input
    // is blamed whatever the HRESULT says.
    const DWORD dwAttributes = GetFileAttributesW(args[1].c_str());
    const bool bInputFile = dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const bool bCipherError = HRESULT_FACILITY(hr) == FACILITY_SSPI;  // NTE_*: the text itself
    return !bInputFile || bCipherError ? args[1] : args[2];
}

// --json is removed wherever it stands, and then exactly the verb and two paths must remain. The
// cipher functions read args[1] and write args[2].
int RunCipher(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    if (args.size() != 3 || (args[0] != L"encrypt" && args[0] != L"decrypt")) {
        return UsageError(kCipherCommand, L"expected 'cipher encrypt PLAIN CIPHER' or 'cipher decrypt CIPHER PLAIN'");
    }
    const bool bEncrypt = args[0] == L"encrypt";
    const HRESULT hr = bEncrypt ? EncryptConfigFile(args[1].c_str(), args[2].c_str())
                                : DecryptConfigFile(args[1].c_str(), args[2].c_str());
    if (FAILED(hr)) {
        const std::wstring verb = bEncrypt ? L"encipher" : L"decipher";
        // A too-large input is reported with its size limit. For encryption the stated limit is
        // one less than CONFIG_CIPHER_MAX_FILE_SIZE.
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)) {
            return Fail(hr, L"cannot " + verb + L" " + args[1] + Format(L": larger than %lu bytes",
                                                                        bEncrypt ? CONFIG_CIPHER_MAX_FILE_SIZE - 1
                                                                                 : CONFIG_CIPHER_MAX_FILE_SIZE));
        }
        const std::wstring& path = FailedPath(args, hr);
        // When the input is blamed, the message names the verb and that file ("decipher a.cfg").
        // Otherwise it names both files ("decipher a.cfg into" with b.ini as the failed path).
        return FailFile(hr, path == args[1] ? verb : verb + L" " + args[1] + L" into", path);
    }
    // Success prints nothing in text mode; only --json produces output.
    if (bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"operation").String(bEncrypt ? L"encrypt" : L"decrypt")
            .Key(L"input").String(args[1])
            .Key(L"output").String(args[2])
            .EndObject();
        PrintLine(json.Text());
    }
    return 0;
}

}  // namespace

const Command kCipherCommand = {
    L"cipher",
    L"cipher encrypt PLAIN CIPHER [--json]  encipher a configuration file (20479 bytes at most)\n"
    L"cipher decrypt CIPHER PLAIN [--json]  decipher a configuration file",
    RunCipher,
};

}  // namespace cli
