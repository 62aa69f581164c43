// varden-publish: the bank's publishing kit.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileIo.h"
#include "publish/Anchors.h"
#include "publish/ConfigCipher.h"
#include "publish/Pki.h"
#include "publish/Template.h"
#include "publish/UpdateIndex.h"

namespace {

using namespace varden::publish;

constexpr const char* kHelp = R"(usage: varden-publish COMMAND ...

The bank's publishing kit.

commands:
  pki init DIR
      Write the test PKI into DIR (created if needed): root CA (root.pem,
      root.key, root.der), template signer, code signer and TLS server
      certificate for localhost and the varden.test hosts, and for negative
      tests a look-alike template signer under a root of its own
      (rogue-root, rogue-signer) and an expired template signer of the root
      (expired-signer); keys as PKCS#8 PEM. A DIR that already holds a
      complete set is left untouched.

  pki anchors DIR OUT.xml
  pki anchors --cert FILE [--cert FILE ...] OUT.xml
      Write the template-signer trust anchors that the program embeds: an XML
      document whose P7bContent is the Base64 of a certificates-only PKCS#7
      bundle. DIR takes DIR/root.pem; each --cert FILE adds every certificate
      of that PEM file.

  cipher encrypt [--key-text TEXT] PLAIN OUT
  cipher decrypt [--key-text TEXT] IN OUT
      Encipher or decipher a configuration file with the configuration-file
      cipher (triple DES, CBC, zero IV). The key is the first 12 characters of
      TEXT; the default is the test profile's key text. Cipher text is limited
      to 20480 bytes. OUT is replaced only when the whole run succeeds.

  template sign --cert CERT --key KEY [--noattr] [--key-byte 0xNN] IN OUT
      Sign a template's plain XML (UTF-8) and write it scrambled. The bytes
      from the last "<Components>" through the last "</Components>" are
      signed, as they are, with a detached PKCS#7 SignedData (SHA-256, the
      signer's certificate included, with the signed attributes contentType,
      messageDigest and signingTime, or none with --noattr). Its DER, in
      Base64 on one line, becomes the text of the last Signature element,
      which must exist outside Components. Every byte of the file is then
      XORed with the key byte. CERT is a PEM file: the signer first, then any
      chain certificates to carry along. KEY is the signer's PEM private key.

  template scramble [--key-byte 0xNN] IN OUT
  template unscramble [--key-byte 0xNN] IN OUT
      XOR every byte of IN with the key byte (the two are the same
      operation).

  index build DIR [--out FILE] [--url-prefix P] [--set NAME:Key=Value ...]
                  [--exclude PATTERN ...]
      Write the component update index "RemedraUpdateIndex.ini" (default
      DIR/RemedraUpdateIndex.ini) for every file below DIR, in the order of
      their paths; names beginning with '.' and an index already in DIR are
      left out. Each file gets a section named after it (so names must be
      unique) with Size, SHA1 (lower-case hex), TargetPath (its path below
      DIR with '\' separators: where it goes below the program's folder),
      Type=0, State=0, NeedVerify (1 for .exe and .dll, else 0),
      IsX86File=1, and URL for files in subfolders (their path below DIR, as
      the client fetches other files by bare name) or, with --url-prefix, for
      every file (P/path). File names must be printable ASCII without [ ] = ;.

options:
  --key-text TEXT   key text for the cipher commands
  --cert FILE       signer certificate (template sign) or anchor (pki anchors)
  --key FILE        signer private key (template sign)
  --noattr          sign without signed attributes (template sign)
  --key-byte 0xNN   template key byte, 0x01 to 0xFF; default 0xA5 (the test
                    profile's); a deployment setting
  --out FILE        where the index goes (index build)
  --url-prefix P    URL of every file: P/ followed by its path (index build)
  --set NAME:Key=Value
                    give file NAME's Key (Size, SHA1, TargetPath, Type,
                    State, NeedVerify, IsX86File or URL) this value instead of
                    the default; may be repeated (index build). Values are
                    written as given, so deliberately wrong indexes can be
                    made for tests; an empty URL drops the URL line
  --exclude PATTERN leave out files whose path below DIR matches the shell
                    pattern ('*' does not cross '/'); may be repeated
  -h, --help        show this help and exit

Errors are printed as "error: text" on stderr and exit with status 1.
)";

struct UsageError {
    std::string message;
};

// Options that take a value; every other option is a flag.
const std::set<std::string, std::less<>> kValueOptions = {"--key-text", "--cert",       "--key",
                                                          "--key-byte", "--out",        "--url-prefix",
                                                          "--set",      "--exclude"};
const std::set<std::string, std::less<>> kFlagOptions = {"--noattr"};

struct Arguments {
    std::vector<std::string> words;
    std::map<std::string, std::vector<std::string>, std::less<>> values; // in the order given
    std::set<std::string, std::less<>> flags;
    bool help = false;

    bool Has(std::string_view option) const { return values.contains(option) || flags.contains(option); }

    // The one value of `option`, or nullptr when it is absent.
    const std::string* Single(std::string_view option) const
    {
        const auto found = values.find(option);
        if (found == values.end())
            return nullptr;
        if (found->second.size() > 1)
            throw UsageError{std::string(option) + " given more than once"};
        return &found->second.front();
    }
};

Arguments ParseArguments(int argc, char** argv)
{
    Arguments args;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            args.words.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            args.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name(arg.substr(0, equals));
        if (kValueOptions.contains(name)) {
            if (equals != std::string_view::npos) {
                args.values[name].emplace_back(arg.substr(equals + 1));
            } else {
                if (i + 1 >= argc)
                    throw UsageError{name + " needs a value"};
                args.values[name].emplace_back(argv[++i]);
            }
        } else if (kFlagOptions.contains(arg)) {
            args.flags.emplace(arg);
        } else {
            throw UsageError{"unknown option '" + std::string(arg) + "'"};
        }
    }
    return args;
}

// Refuses options that `command` does not take.
void AllowOptions(const Arguments& args, std::string_view command, std::initializer_list<std::string_view> allowed)
{
    auto check = [&](const std::string& option) {
        if (std::find(allowed.begin(), allowed.end(), option) == allowed.end())
            throw UsageError{option + " does not apply to '" + std::string(command) + "'"};
    };
    for (const auto& [option, ignored] : args.values)
        check(option);
    for (const std::string& option : args.flags)
        check(option);
}

void ExpectWordCount(const Arguments& args, std::size_t count, std::string_view synopsis)
{
    if (args.words.size() != count)
        throw UsageError{"wrong arguments; expected: varden-publish " + std::string(synopsis)};
}

std::uint8_t KeyByte(const Arguments& args)
{
    const std::string* text = args.Single("--key-byte");
    return text ? ParseKeyByte(*text) : kDefaultTemplateKeyByte;
}

int RunPkiInit(const Arguments& args)
{
    AllowOptions(args, "pki init", {});
    ExpectWordCount(args, 3, "pki init DIR");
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

int RunPkiAnchors(const Arguments& args)
{
    AllowOptions(args, "pki anchors", {"--cert"});
    std::vector<std::filesystem::path> certFiles;
    if (args.Has("--cert")) {
        ExpectWordCount(args, 3, "pki anchors --cert FILE [--cert FILE ...] OUT.xml");
        for (const std::string& file : args.values.at("--cert"))
            certFiles.emplace_back(file);
    } else {
        ExpectWordCount(args, 4, "pki anchors DIR OUT.xml");
        certFiles.push_back(std::filesystem::path(args.words[2]) / "root.pem");
    }
    const std::filesystem::path out = args.words.back();
    const std::size_t count = WriteAnchorsFile(certFiles, out);
    std::cout << "wrote " << out.string() << " (" << count << (count == 1 ? " certificate" : " certificates")
              << ")\n";
    return 0;
}

int RunCipher(const Arguments& args, bool encrypt)
{
    AllowOptions(args, encrypt ? "cipher encrypt" : "cipher decrypt", {"--key-text"});
    ExpectWordCount(args, 4, encrypt ? "cipher encrypt [--key-text TEXT] PLAIN OUT"
                                     : "cipher decrypt [--key-text TEXT] IN OUT");
    const std::string* keyText = args.Single("--key-text");
    const ConfigKey key = DeriveConfigKey(keyText ? *keyText : std::string(kDefaultConfigKeyText));
    const std::filesystem::path in = args.words[2];
    const std::filesystem::path out = args.words[3];
    const std::size_t written = encrypt ? EncryptConfigFile(in, out, key) : DecryptConfigFile(in, out, key);
    std::cout << "wrote " << out.string() << " (" << written << " bytes)\n";
    return 0;
}

int RunTemplateSign(const Arguments& args)
{
    AllowOptions(args, "template sign", {"--cert", "--key", "--noattr", "--key-byte"});
    constexpr std::string_view synopsis = "template sign --cert CERT --key KEY [--noattr] [--key-byte 0xNN] IN OUT";
    ExpectWordCount(args, 4, synopsis);
    const std::string* cert = args.Single("--cert");
    const std::string* key = args.Single("--key");
    if (!cert || !key)
        throw UsageError{"template sign needs --cert and --key; expected: varden-publish " + std::string(synopsis)};

    TemplateSignOptions options;
    options.certPath = *cert;
    options.keyPath = *key;
    options.form = args.flags.contains("--noattr") ? SignatureForm::NoAttributes : SignatureForm::WithAttributes;
    options.keyByte = KeyByte(args);
    const std::filesystem::path out = args.words[3];
    const TemplateSignResult result = SignTemplateFile(args.words[2], out, options);
    std::cout << "wrote " << out.string() << " (" << result.written << " bytes; signed span " << result.spanBytes
              << " bytes; signature " << result.signatureBytes << " bytes, "
              << (options.form == SignatureForm::NoAttributes ? "without" : "with") << " signed attributes)\n";
    if (result.written > kTemplateReaderLimit)
        std::cerr << "warning: " << out.string() << " is larger than the " << kTemplateReaderLimit
                  << " bytes the program reads\n";
    return 0;
}

int RunTemplateScramble(const Arguments& args, std::string_view action)
{
    const std::string command = "template " + std::string(action);
    AllowOptions(args, command, {"--key-byte"});
    ExpectWordCount(args, 4, command + " [--key-byte 0xNN] IN OUT");
    const std::uint8_t keyByte = KeyByte(args);
    const std::filesystem::path out = args.words[3];
    const std::size_t written = ScrambleFile(args.words[2], out, keyByte);
    std::cout << "wrote " << out.string() << " (" << written << " bytes)\n";
    return 0;
}

int RunIndexBuild(const Arguments& args)
{
    AllowOptions(args, "index build", {"--out", "--url-prefix", "--set", "--exclude"});
    ExpectWordCount(args, 3,
                    "index build DIR [--out FILE] [--url-prefix P] [--set NAME:Key=Value ...] [--exclude PATTERN ...]");
    const std::filesystem::path dir = args.words[2];
    IndexOptions options;
    if (const std::string* prefix = args.Single("--url-prefix"))
        options.urlPrefix = *prefix;
    if (args.values.contains("--exclude"))
        options.excludes = args.values.at("--exclude");
    if (args.values.contains("--set")) {
        for (const std::string& text : args.values.at("--set"))
            options.overrides.push_back(ParseIndexOverride(text));
    }
    const std::string* outText = args.Single("--out");
    const std::filesystem::path out = outText ? std::filesystem::path(*outText) : dir / kUpdateIndexName;
    options.out = out;
    const std::vector<IndexEntry> entries = CollectIndexEntries(dir, options);
    const std::string text = FormatUpdateIndex(entries);
    varden::bank::WriteFileAtomic(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
    std::cout << "wrote " << out.string() << " (" << entries.size() << (entries.size() == 1 ? " file" : " files")
              << ")\n";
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
    if (group == "pki" && action == "anchors")
        return RunPkiAnchors(args);
    if (group == "cipher" && (action == "encrypt" || action == "decrypt"))
        return RunCipher(args, action == "encrypt");
    if (group == "template" && action == "sign")
        return RunTemplateSign(args);
    if (group == "template" && (action == "scramble" || action == "unscramble"))
        return RunTemplateScramble(args, action);
    if (group == "index" && action == "build")
        return RunIndexBuild(args);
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
