// vardenctl cipher encrypt|decrypt: the configuration-file cipher.
#include "Cli.h"

#include "core/ConfigCipher.h"

namespace cli {

namespace {

int RunCipher(const Args& args)
{
    if (args.size() != 3 || (args[0] != L"encrypt" && args[0] != L"decrypt")) {
        return UsageError(kCipherCommand, L"expected 'cipher encrypt PLAIN CIPHER' or 'cipher decrypt CIPHER PLAIN'");
    }
    const bool bEncrypt = args[0] == L"encrypt";
    const HRESULT hr = bEncrypt ? EncryptConfigFile(args[1].c_str(), args[2].c_str())
                                : DecryptConfigFile(args[1].c_str(), args[2].c_str());
    if (FAILED(hr)) {
        return Fail(hr, Format(L"cannot %ls %ls", bEncrypt ? L"encipher" : L"decipher", args[1].c_str()));
    }
    return 0;
}

}  // namespace

const Command kCipherCommand = {
    L"cipher",
    L"cipher encrypt PLAIN CIPHER  encipher a configuration file (20480 bytes at most)\n"
    L"cipher decrypt CIPHER PLAIN  decipher a configuration file",
    RunCipher,
};

}  // namespace cli
