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
#include "publish/CertChain.h"
#include "publish/ConfigCipher.h"
#include "publish/Pki.h"
#include "publish/Template.h"
#include "publish/UpdateIndex.h"

namespace {

using namespace varden::publish;

// One command's part of the help: its usage lines and what it does.
struct CommandHelp {
    // Matched exactly against the first two command-line words joined by a space.
    std::string_view name;     // "pki init"
    // Extra usage lines start after "\n" with exactly two spaces; continuation lines are indented
    // further. UsageLines depends on this layout.
    std::string_view usage;    // one or more lines, each "varden-publish ..."
    // Empty means the command shares the details of the next entry.
    std::string_view details;
};

// Order matters here. CommandHelp entries with empty details borrow the text of the entry right
// after them, so "cipher encrypt" must come directly before "cipher decrypt" and "template
// scramble" directly before "template unscramble". The last entry must have details of its own.
const CommandHelp kCommands[] = {
    {"pki init", "pki init [--force] DIR",
     R"(Make the test PKI in DIR (created if needed): root CA (root.pem,
      root.key, root.der), code signer and TLS server certificate for
      localhost and the varden.test hosts and an intermediate bank CA
      (bank-ca, it issues customers' certificates) and the bank's password
      service (password, its key opens the sealed trade passwords), issued by
      the root; a template CA
      (template-ca) of its own that issues template signers only, and its
      template signer; for negative tests a look-alike template signer under
      a root of its own (rogue-root, rogue-signer) and an expired template
      signer (expired-signer). Keys as PKCS#8 PEM. Template signers carry the
      test profile's template-signing usage (extended key usage
      1.3.6.1.4.1.32473.1.1); the program accepts a template only from a
      signer with that usage under its template anchor (template-ca.pem in
      the test profile).
      A DIR that already holds a set keeps it: only missing files are made,
      issued by the issuers already there, and the run says which files it
      kept and which it made. When a file there is inconsistent (a
      certificate without its key, a file that does not read, a certificate
      its issuer in the set did not sign) the run changes nothing and fails;
      with --force those certificates, and whatever they issued, are made
      anew and the rest is kept.)"},
    {"pki anchors", "pki anchors DIR OUT.xml\n  pki anchors --cert FILE [--cert FILE ...] OUT.xml",
     R"(Write the template-signer trust anchors that the program embeds: an XML
      document whose P7bContent is the Base64 of a certificates-only PKCS#7
      bundle. DIR takes DIR/template-ca.pem; each --cert FILE adds every
      certificate of that PEM file.)"},
    {"pki chain", "pki chain DIR OUT.xml\n  pki chain --cert FILE [--cert FILE ...] OUT.xml",
     R"(Write the certificate-chain document that the program installs (its
      resource 500): every self-issued certificate becomes a root entry for
      the machine's Root store (ImportPath, EntryPoint = SHA-1 thumbprint in
      upper-case hex, Content = Base64 of the serialized store element that
      the registry "Blob" value holds), and every certificate, roots and
      intermediate CAs in the order given, goes into the P7bContent bundle
      (certificates-only PKCS#7). DIR takes DIR/root.pem and DIR/bank-ca.pem;
      each --cert FILE adds every certificate of that PEM file.)"},
    {"cipher encrypt", "cipher encrypt [--key-text TEXT] PLAIN OUT", ""},
    {"cipher decrypt", "cipher decrypt [--key-text TEXT] IN OUT",
     R"(Encipher or decipher a configuration file with the configuration-file
      cipher (triple DES, CBC, zero IV). The key is the first 12 characters of
      TEXT; the default is the test profile's key text. Cipher text is limited
      to 20480 bytes. OUT is replaced only when the whole run succeeds.)"},
    {"template sign", "template sign --cert CERT --key KEY [--noattr] [--key-byte 0xNN] [--unchecked] IN OUT",
     R"(Sign a template's plain XML (UTF-8) and write it scrambled. IN must
      be a template that the program reads: well-formed XML without a
      document type declaration, an XML declaration, the root element
      Configuration with Components, Signature and ClientMinVersion, every
      element that a component, item, action, file or registry entry needs,
      and no value wider than its field; otherwise nothing is signed and the
      error names the element (--unchecked signs it all the same, to make
      deliberately bad templates for tests). The bytes from the last
      "<Components>" through the last "</Components>" are signed, as they
      are, with a detached PKCS#7 SignedData (SHA-256, the signer's certificate
      included, with the signed attributes contentType, messageDigest and
      signingTime, or none with --noattr). Its DER, in Base64 on one line,
      becomes the text of the last Signature element, which must exist
      outside Components. Every byte of the file is then XORed with the key
      byte. CERT is a PEM file: the signer first, then any chain
      certificates to carry along. KEY is the signer's PEM private key. The
      program accepts only a signer that carries the deployment's
      template-signing usage under its template anchor (see pki init).)"},
    {"template scramble", "template scramble [--key-byte 0xNN] IN OUT", ""},
    {"template unscramble", "template unscramble [--key-byte 0xNN] IN OUT",
     R"(XOR every byte of IN with the key byte (the two are the same
      operation).)"},
    {"index build",
     "index build DIR [--out FILE] [--url-prefix P] [--set NAME:Key=Value ...]\n"
     "                  [--exclude PATTERN ...]",
     R"(Write the component update index "RemedraUpdateIndex.ini" (default
      DIR/RemedraUpdateIndex.ini) for every file below DIR, in the order of
      their paths; names beginning with '.' and an index already in DIR are
      left out. Each file gets a section named after it (so names must be
      unique) with Size, SHA1 (lower-case hex), TargetPath (its path below
      DIR with '\' separators: where it goes below the program's folder),
      Type=0, State=0, NeedVerify (1 for .exe and .dll, else 0),
      IsX86File=1, and URL for files in subfolders (their path below DIR, as
      the client fetches other files by bare name) or, with --url-prefix, for
      every file (P/path). File names must be printable ASCII without [ ] = ;.)"},
};

// Shown only in the full help, not in the help of a single command.
constexpr const char* kOptionsHelp = R"(options:
  --force           replace inconsistent files of a test PKI (pki init)
  --key-text TEXT   key text for the cipher commands
  --cert FILE       signer certificate (template sign), anchor (pki anchors)
                    or chain certificate (pki chain)
  --key FILE        signer private key (template sign)
  --noattr          sign without signed attributes (template sign)
  --unchecked       sign a template the program would refuse (template sign)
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
  -h, --help        show this help (or, after a command, that command's) and
                    exit

Errors are printed as "error: text" on stderr; a wrong command line exits with
status 2 and shows the command's usage, any other failure exits with status 1.
)";

const CommandHelp* FindCommand(std::string_view name)
{
    for (const CommandHelp& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

// A command with empty details prints only its usage line, so a shared text appears once, after
// both usages.
std::string FullHelp()
{
    std::string text = "usage: varden-publish COMMAND ...\n\nThe bank's publishing kit.\n\ncommands:\n";
    for (const CommandHelp& command : kCommands) {
        text += "  " + std::string(command.usage) + "\n";
        if (!command.details.empty())
            text += "      " + std::string(command.details) + "\n\n";
    }
    return text + kOptionsHelp;
}

// "usage: varden-publish LINE" for each usage line of the command (a line
// of its own starts with two spaces; a continuation with more).
std::string UsageLines(const CommandHelp& command)
{
    // A newline followed by exactly two spaces and then a non-space starts a new usage line, with
    // the program name added again. Continuations that have more spaces are copied as they are.
    // For example "pki anchors DIR OUT.xml\n  pki anchors --cert ..." becomes two prefixed lines.
    // The seven spaces before the repeated name line it up under the name after "usage: ".
    std::string text = "usage: varden-publish ";
    const std::string usage(command.usage);
    for (std::size_t i = 0; i < usage.size(); ++i) {
        if (usage.compare(i, 3, "\n  ") == 0 && i + 3 < usage.size() && usage[i + 3] != ' ') {
            text += "\n       varden-publish ";
            // Together with the loop's ++i, this skips the newline and both spaces.
            i += 2;
        } else {
            text += usage[i];
        }
    }
    return text + "\n";
}

// The help of one command; commands that share a text (cipher, scramble)
// show both usages.
std::string CommandHelpText(const CommandHelp& command)
{
    // A command without details takes the next entry's text and adds that entry's usage. A command
    // whose previous entry lacks details adds the previous entry's usage instead. So both "cipher
    // encrypt --help" and "cipher decrypt --help" show both usages and the one shared text.
    const CommandHelp* described = command.details.empty() ? &command + 1 : &command;
    std::string text = UsageLines(command);
    if (described != &command)
        text += UsageLines(*described);
    else if (&command != std::begin(kCommands) && (&command - 1)->details.empty())
        text += UsageLines(*(&command - 1));
    return text + "\n      " + std::string(described->details) + "\n";
}

// UsageError is not derived from std::exception, so only main's first handler catches it, and that
// handler chooses exit status 2.
struct UsageError {
    std::string message;
};

// Options that take a value; every other option is a flag.
const std::set<std::string, std::less<>> kValueOptions = {"--key-text", "--cert",       "--key",
                                                          "--key-byte", "--out",        "--url-prefix",
                                                          "--set",      "--exclude"};
// The transparent std::less<> lets these sets be searched with a string_view, as ParseArguments
// does, without building a string.
const std::set<std::string, std::less<>> kFlagOptions = {"--noattr", "--force", "--unchecked"};

struct Arguments {
    // Holds every operand, including the two command words.
    std::vector<std::string> words;
    // Each option keeps all the values given for it, so repeated options such as --set and --cert
    // keep their order.
    std::map<std::string, std::vector<std::string>, std::less<>> values; // in the order given
    std::set<std::string, std::less<>> flags;
    bool help = false;
    // ParseArguments never throws. It records the first fault here, so Dispatch can still show
    // help when -h or --help was given.
    std::string error; // the first thing wrong with the command line

    // The command named by the first two words, or nullptr.
    const CommandHelp* Command() const
    {
        // With fewer than two words no command can be named, so help and usage fall back to the
        // general text.
        if (words.size() < 2)
            return nullptr;
        return FindCommand(words[0] + " " + words[1]);
    }

    bool Has(std::string_view option) const { return values.contains(option) || flags.contains(option); }

    // The one value of `option`, or nullptr when it is absent.
    const std::string* Single(std::string_view option) const
    {
        // For options meant to appear once, a repeated option is a usage error rather than a
        // silent choice of one value.
        const auto found = values.find(option);
        if (found == values.end())
            return nullptr;
        if (found->second.size() > 1)
            throw UsageError{std::string(option) + " given more than once"};
        return &found->second.front();
    }
};

// Reads the whole command line; what is wrong with it is kept in `error`
// (the first fault), so that the command's usage can still be shown.
Arguments ParseArguments(int argc, char** argv)
{
    Arguments args;
    auto fail = [&args](std::string message) {
        if (args.error.empty())
            args.error = std::move(message);
    };
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An empty argument, a lone "-", anything not starting with '-' and everything after "--"
        // are all operands.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            args.words.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help is honoured anywhere on the line, before or after the command words.
        if (arg == "-h" || arg == "--help") {
            args.help = true;
            continue;
        }
        // Both "--opt=value" and "--opt value" are accepted. A flag written with '=', such as
        // "--force=1", matches neither set and is reported as an unknown option.
        const std::size_t equals = arg.find('=');
        const std::string name(arg.substr(0, equals));
        if (kValueOptions.contains(name)) {
            if (equals != std::string_view::npos) {
                args.values[name].emplace_back(arg.substr(equals + 1));
            } else if (i + 1 >= argc) {
                fail(name + " needs a value");
            } else {
                // The next argument is taken as the value even if it starts with '-', so
                // "--key-text -x" gives the value "-x".
                args.values[name].emplace_back(argv[++i]);
            }
        } else if (kFlagOptions.contains(arg)) {
            args.flags.emplace(arg);
        } else {
            fail("unknown option '" + std::string(arg) + "'");
        }
    }
    return args;
}

// Refuses options that `command` does not take.
void AllowOptions(const Arguments& args, std::string_view command, std::initializer_list<std::string_view> allowed)
{
    // Every option given, with a value or as a flag, must be in the allowed list for the command.
    auto check = [&](const std::string& option) {
        if (std::find(allowed.begin(), allowed.end(), option) == allowed.end())
            throw UsageError{option + " does not apply to '" + std::string(command) + "'"};
    };
    for (const auto& [option, ignored] : args.values)
        check(option);
    for (const std::string& option : args.flags)
        check(option);
}

// The count includes the two command words. For example "index build DIR" is 3, and the first
// extra word is named in the error.
void ExpectWordCount(const Arguments& args, std::size_t count)
{
    if (args.words.size() < count)
        throw UsageError{"missing arguments"};
    if (args.words.size() > count)
        throw UsageError{"unexpected argument '" + args.words[count] + "'"};
}

std::uint8_t KeyByte(const Arguments& args)
{
    // Without --key-byte the default applies; a repeated --key-byte is a usage error from Single.
    const std::string* text = args.Single("--key-byte");
    return text ? ParseKeyByte(*text) : kDefaultTemplateKeyByte;
}

int RunPkiInit(const Arguments& args)
{
    AllowOptions(args, "pki init", {"--force"});
    ExpectWordCount(args, 3);
    const std::filesystem::path dir = args.words[2];
    // A complete set prints one line and writes nothing. Otherwise the counts of kept files and
    // each written file are printed.
    const PkiInitResult result = InitTestPki(dir, args.flags.contains("--force"));
    if (result.alreadyComplete) {
        std::cout << "test PKI in " << dir.string() << " is complete; kept it unchanged (" << result.kept.size()
                  << " files)\n";
        return 0;
    }
    if (!result.kept.empty())
        std::cout << "kept " << result.kept.size() << " files of the test PKI in " << dir.string() << "\n";
    for (const std::filesystem::path& file : result.written)
        std::cout << "wrote " << file.string() << "\n";
    return 0;
}

// The certificate files of "pki anchors|chain (DIR | --cert FILE...) OUT": the
// --cert files as given, or the named files of the test PKI in DIR.
std::vector<std::filesystem::path> CertificateFiles(const Arguments& args,
                                                    std::initializer_list<const char*> namesInPkiDir)
{
    // With --cert the words are the command and OUT (3); without it they are the command, DIR and
    // OUT (4). Both callers take the last word as OUT.
    std::vector<std::filesystem::path> certFiles;
    if (args.Has("--cert")) {
        ExpectWordCount(args, 3);
        // at() cannot fail here because Has found the option. All --cert values are used in the
        // order given.
        for (const std::string& file : args.values.at("--cert"))
            certFiles.emplace_back(file);
    } else {
        ExpectWordCount(args, 4);
        for (const char* name : namesInPkiDir)
            certFiles.push_back(std::filesystem::path(args.words[2]) / name);
    }
    return certFiles;
}

int RunPkiAnchors(const Arguments& args)
{
    AllowOptions(args, "pki anchors", {"--cert"});
    const std::vector<std::filesystem::path> certFiles = CertificateFiles(args, {"template-ca.pem"});
    const std::filesystem::path out = args.words.back();
    const std::size_t count = WriteAnchorsFile(certFiles, out);
    std::cout << "wrote " << out.string() << " (" << count << (count == 1 ? " certificate" : " certificates")
              << ")\n";
    return 0;
}

int RunPkiChain(const Arguments& args)
{
    AllowOptions(args, "pki chain", {"--cert"});
    const std::vector<std::filesystem::path> certFiles = CertificateFiles(args, {"root.pem", "bank-ca.pem"});
    const std::filesystem::path out = args.words.back();
    const CertChainCounts counts = WriteCertChainFile(certFiles, out);
    std::cout << "wrote " << out.string() << " (" << counts.roots << (counts.roots == 1 ? " root, " : " roots, ")
              << counts.certificates << (counts.certificates == 1 ? " certificate" : " certificates")
              << " in the bundle)\n";
    return 0;
}

int RunCipher(const Arguments& args, bool encrypt)
{
    AllowOptions(args, encrypt ? "cipher encrypt" : "cipher decrypt", {"--key-text"});
    ExpectWordCount(args, 4);
    const std::string* keyText = args.Single("--key-text");
    // DeriveConfigKey receives the whole text; the help says only its first 12 characters make the
    // key.
    const ConfigKey key = DeriveConfigKey(keyText ? *keyText : std::string(kDefaultConfigKeyText));
    const std::filesystem::path in = args.words[2];
    const std::filesystem::path out = args.words[3];
    const std::size_t written = encrypt ? EncryptConfigFile(in, out, key) : DecryptConfigFile(in, out, key);
    std::cout << "wrote " << out.string() << " (" << written << " bytes)\n";
    return 0;
}

int RunTemplateSign(const Arguments& args)
{
    AllowOptions(args, "template sign", {"--cert", "--key", "--noattr", "--key-byte", "--unchecked"});
    ExpectWordCount(args, 4);
    const std::string* cert = args.Single("--cert");
    const std::string* key = args.Single("--key");
    // --cert and --key are each allowed once here, unlike --cert for the pki commands.
    if (!cert || !key)
        throw UsageError{"template sign needs --cert and --key"};

    TemplateSignOptions options;
    options.certPath = *cert;
    options.keyPath = *key;
    options.form = args.flags.contains("--noattr") ? SignatureForm::NoAttributes : SignatureForm::WithAttributes;
    options.keyByte = KeyByte(args);
    // The readability check runs unless --unchecked is given.
    options.checkReadable = !args.flags.contains("--unchecked");
    const std::filesystem::path out = args.words[3];
    const TemplateSignResult result = SignTemplateFile(args.words[2], out, options);
    std::cout << "wrote " << out.string() << " (" << result.written << " bytes; signed span " << result.spanBytes
              << " bytes; signature " << result.signatureBytes << " bytes, "
              << (options.form == SignatureForm::NoAttributes ? "without" : "with") << " signed attributes)\n";
    // The size check comes after the file is already written, so it only warns and the exit status
    // stays 0.
    if (result.written > kTemplateReaderLimit)
        std::cerr << "warning: " << out.string() << " is larger than the " << kTemplateReaderLimit
                  << " bytes the program reads\n";
    return 0;
}

// Scramble and unscramble run the same operation. The action word is used only for the command
// name in messages and in AllowOptions.
int RunTemplateScramble(const Arguments& args, std::string_view action)
{
    const std::string command = "template " + std::string(action);
    AllowOptions(args, command, {"--key-byte"});
    ExpectWordCount(args, 4);
    const std::uint8_t keyByte = KeyByte(args);
    const std::filesystem::path out = args.words[3];
    const std::size_t written = ScrambleFile(args.words[2], out, keyByte);
    std::cout << "wrote " << out.string() << " (" << written << " bytes)\n";
    return 0;
}

int RunIndexBuild(const Arguments& args)
{
    AllowOptions(args, "index build", {"--out", "--url-prefix", "--set", "--exclude"});
    ExpectWordCount(args, 3);
    const std::filesystem::path dir = args.words[2];
    IndexOptions options;
    // A repeated --url-prefix or --out throws a UsageError from Single.
    if (const std::string* prefix = args.Single("--url-prefix"))
        options.urlPrefix = *prefix;
    if (args.values.contains("--exclude"))
        options.excludes = args.values.at("--exclude");
    if (args.values.contains("--set")) {
        // The --set texts are parsed before the folder is walked, so a malformed --set fails
        // before any file is hashed. Its IndexError ends with status 1, not 2.
        for (const std::string& text : args.values.at("--set"))
            options.overrides.push_back(ParseIndexOverride(text));
    }
    const std::string* outText = args.Single("--out");
    const std::filesystem::path out = outText ? std::filesystem::path(*outText) : dir / kUpdateIndexName;
    // The output path is always passed on, so the index is left out of its own listing wherever it
    // is placed inside DIR.
    options.out = out;
    const std::vector<IndexEntry> entries = CollectIndexEntries(dir, options);
    const std::string text = FormatUpdateIndex(entries);
    // Writing comes only after collecting and formatting have both succeeded, so an IndexError
    // from either leaves nothing written by this run.
    varden::bank::WriteFileAtomic(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0644);
    std::cout << "wrote " << out.string() << " (" << entries.size() << (entries.size() == 1 ? " file" : " files")
              << ")\n";
    return 0;
}

int Dispatch(const Arguments& args)
{
    // Help is checked before the recorded error, so a line with --help and a bad option still
    // prints help and exits 0.
    if (args.help) {
        const CommandHelp* command = args.Command();
        std::cout << (command ? CommandHelpText(*command) : FullHelp());
        return 0;
    }
    if (!args.error.empty())
        throw UsageError{args.error};
    if (args.words.empty())
        throw UsageError{"no command given"};
    const std::string& group = args.words[0];
    // An empty action cannot match any command, so a lone group word such as "pki" falls through
    // to "unknown command".
    const std::string action = args.words.size() > 1 ? args.words[1] : "";
    if (group == "pki" && action == "init")
        return RunPkiInit(args);
    if (group == "pki" && action == "anchors")
        return RunPkiAnchors(args);
    if (group == "pki" && action == "chain")
        return RunPkiChain(args);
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

// The usage lines of the command the words name, or the general one, and
// where to read more.
void PrintUsage(const Arguments& args)
{
    // A wrong line under a known command shows that command's usage; unknown command words get the
    // general usage.
    if (const CommandHelp* command = args.Command()) {
        std::cerr << UsageLines(*command) << "Try 'varden-publish " << command->name << " --help' for more.\n";
        return;
    }
    std::cerr << "usage: varden-publish COMMAND ...\n"
              << "Try 'varden-publish --help' for the commands.\n";
}

} // namespace

int main(int argc, char** argv)
{
    // The arguments are parsed before the try block, so the UsageError handler can still pass them
    // to PrintUsage.
    const Arguments args = ParseArguments(argc, argv);
    try {
        return Dispatch(args);
    } catch (const UsageError& error) {
        std::cerr << "error: " << error.message << "\n";
        PrintUsage(args);
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
    }
    return 1;
}
