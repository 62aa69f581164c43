// varden-publish: the bank's publishing kit.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publish/ConfigCipher.h"
#include "publish/Pki.h"

namespace {

using namespace varden::publish;

constexpr const char* kHelp = R"(usage: varden-publish COMMAND ...

The bank's publishing kit.

commands:
  pki init DIR
      Write the test PKI into DIR (created if needed): root CA (root.pem,
      root.key, root.der), template signer, code signer and TLS server
      certificate for localhost and the varden.test hosts, keys as PKCS#8 PEM.
      A DIR that already holds a complete set is left untouched.

  cipher encrypt [--key-text TEXT] PLAIN OUT
  cipher decrypt [--key-text TEXT] IN OUT
      Encipher or decipher a configuration file with the configuration-file
      cipher (triple DES, CBC, zero IV). The key is the first 12 characters of
      TEXT; the default is the test profile's key text. Cipher text is limited
      to 20480 bytes. OUT is replaced only when the whole run succeeds.

options:
  --key-text TEXT   key text for the cipher commands
  -h, --help        show this help and exit

Errors are printed as "error: text" on stderr and exit with status 1.
)";

struct UsageError {
    std::string message;
};

struct Arguments {
    std::vector<std::string> words;
    std::optional<std::string> keyText;
    bool help = false;
};

Arguments ParseArguments(int argc, char** argv)
{
    Arguments args;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            args.words.emplace_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            args.help = true;
        } else if (arg == "--key-text") {
            if (i + 1 >= argc)
                throw UsageError{"--key-text needs a value"};
            args.keyText = argv[++i];
        } else if (arg.starts_with("--key-text=")) {
            args.keyText = std::string(arg.substr(std::string_view("--key-text=").size()));
        } else {
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
        }
    }
    return args;
}

void ExpectWordCount(const Arguments& args, std::size_t count, std::string_view synopsis)
{
    if (args.words.size() != count)
        throw UsageError{"wrong arguments; expected: varden-publish " + std::string(synopsis)};
}

int RunPkiInit(const Arguments& args)
{
    ExpectWordCount(args, 3, "pki init DIR");
    if (args.keyText)
        throw UsageError{"--key-text applies to the cipher commands only"};
    const std::filesystem::path dir = args.words[2];
    const PkiInitResult result = InitTestPki(dir);
    if (result.alreadyComplete) {
        std::cout << "test PKI in " << dir.string() << " already exists; left unchanged\n";
        return 0;
    }
    for (const std::filesystem::path& file : result.written)
        std::cout << "wrote " << file.string() << "\n";
    return 0;
}

int RunCipher(const Arguments& args, bool encrypt)
{
    ExpectWordCount(args, 4, encrypt ? "cipher encrypt [--key-text TEXT] PLAIN OUT"
                                     : "cipher decrypt [--key-text TEXT] IN OUT");
    const ConfigKey key = DeriveConfigKey(args.keyText.value_or(std::string(kDefaultConfigKeyText)));
    const std::filesystem::path in = args.words[2];
    const std::filesystem::path out = args.words[3];
    const std::size_t written = encrypt ? EncryptConfigFile(in, out, key) : DecryptConfigFile(in, out, key);
    std::cout << "wrote " << out.string() << " (" << written << " bytes)\n";
    return 0;
}

int Dispatch(const Arguments& args)
{
    if (args.help) {
        std::cout << kHelp;
        return 0;
    }
    if (args.words.empty())
        throw UsageError{"no command given"};
    const std::string& group = args.words[0];
    const std::string action = args.words.size() > 1 ? args.words[1] : "";
    if (group == "pki" && action == "init")
        return RunPkiInit(args);
    if (group == "cipher" && (action == "encrypt" || action == "decrypt"))
        return RunCipher(args, action == "encrypt");
    std::string command = group + (action.empty() ? "" : " " + action);
    throw UsageError{"unknown command '" + command + "'"};
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Dispatch(ParseArguments(argc, argv));
    } catch (const UsageError& error) {
        std::cerr << "error: " << error.message << "\n\n" << kHelp;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
    }
    return 1;
}
