// vardenctl template verify|show: a configuration template file read,
// unscrambled, verified and parsed exactly as the program reads its own;
// template fetch: the scan's download of the template into the program
// directory.
#include "Cli.h"

#include "core/Misc.h"
#include "core/NetError.h"
#include "engine/TemplateDownload.h"
#include "engine/TemplateTrust.h"
#include "engine/XMLParsing.h"
#include "platform/Memory.h"
#include "platform/Trace.h"

namespace cli {

namespace {

// Why a template was refused, in words a help desk can act on.
std::wstring DescribeFailure(HRESULT hr)
{
    // The codes are compared as unsigned 32-bit values, the form the case labels are written in;
    // each gets a fixed reason text.
    switch (static_cast<DWORD>(hr)) {
    case 0x800700DF:
        return L"the file is larger than 1048576 bytes";
    case 0x80004005:
        return L"no signed Components element or no Signature element (not a template, or not scrambled with "
               L"this program's key byte)";
    case 0x80091007:
    case 0x80090006:
        return L"the signature does not match the template's components (changed after signing)";
    case 0xA0001A13:
        return L"a certificate of the template signer's chain is outside its validity period";
    case 0xA0001A15:
        return L"the template signer is not trusted: its certificate does not chain to this program's "
               L"template-signer anchors";
    case 0xA0001A16:
        return L"a certificate of the template signer's chain has an invalid signature";
    case 0x800B0110:
        return L"the signer's certificate is not a template signer's (it lacks the template-signing usage)";
    case 0xA0002A00:
        return L"the template is malformed (wrong root or declaration, or a value longer than its field)";
    case 0xA0001A30:
        return L"the template lacks a required element";
    case 0x800705B9:
        return L"the template is not well-formed XML or holds a DOCTYPE";
    default:
        break;
    }
    // Any other code gets the system's description with its trailing parenthesized code and
    // trailing whitespace cut off; e.g. "Some text (0x12345678) " becomes "Some text".
    LPWSTR lpwDescription = NULL;
    std::wstring text;
    if (SUCCEEDED(GetLastErrorDesc(hr, &lpwDescription)) && lpwDescription != NULL) {
        text = lpwDescription;
        // The description buffer is freed once its text has been copied.
        FreeBuffer(lpwDescription);
        const size_t open = text.rfind(L"(0x");
        if (open != std::wstring::npos) {
            text.erase(open);
        }
        while (!text.empty() && iswspace(text.back())) {
            text.pop_back();
        }
    }
    // With no usable description at all, the single word "failed" stands in as the reason.
    return text.empty() ? L"failed" : text;
}

// Only the scan and repair action types have names; any other type prints as "other".
const wchar_t* ActionTypeName(DWORD dwType)
{
    return dwType == XML_ACTION_SCAN ? L"Scan" : dwType == XML_ACTION_REPAIR ? L"Repair" : L"other";
}

// A file reason (not found, a folder, the missing element...) where there is
// one, else the template's.
std::wstring DescribeTemplateFailure(const std::wstring& path, HRESULT hr)
{
    // Where DescribeFileFailure has a reason, it wins over the template reason for the same code.
    const std::wstring reason = DescribeFileFailure(path, hr);
    return reason.empty() ? DescribeFailure(hr) : reason;
}

// Returns the writer so calls chain; callers pass json.Key(...) so the tag object becomes that
// key's value.
JsonWriter& WriteTag(JsonWriter& json, const TagNodeInfo& tag)
{
    return json.BeginObject().Key(L"sc").String(tag.sc).Key(L"tc").String(tag.tc).Key(L"en").String(tag.en).EndObject();
}

// One file node as a flat JSON object of its fields, strings and numbers as stored.
void WriteFile(JsonWriter& json, const FileNode& file)
{
    json.BeginObject()
        .Key(L"id").String(file.id)
        .Key(L"fileName").String(file.FileName)
        .Key(L"platform").String(file.Platform)
        .Key(L"verify").Number(file.Verify)
        .Key(L"sha1").String(file.SHA1)
        .Key(L"targetPath").String(file.TargetPath)
        .Key(L"downloadPath").String(file.DownloadPath)
        .Key(L"type").Number(file.Type)
        .Key(L"size").Number(file.Size)
        .Key(L"url").String(file.URL)
        .Key(L"version").String(file.Version)
        .Key(L"execParam").String(file.ExecParam)
        .Key(L"guid").String(file.Guid)
        .Key(L"npPlugin").String(file.NPPlugin)
        .EndObject();
}

// Both the node's own name and the registry value's Name are written, as "name" and "valueName".
void WriteRegistry(JsonWriter& json, const RegistryNode& value)
{
    json.BeginObject()
        .Key(L"id").String(value.id)
        .Key(L"name").String(value.name)
        .Key(L"platform").String(value.Platform)
        .Key(L"root").String(value.Root)
        .Key(L"key").String(value.Key)
        .Key(L"valueName").String(value.Name)
        .Key(L"type").String(value.Type)
        .Key(L"data").String(value.Data)
        .EndObject();
}

// The whole model as one JSON object: header, name and versions, then components holding items,
// items holding actions, and actions holding files and registry values; each Begin is closed by a
// matching End in reverse order.
void PrintJson(const XMLProfileInfo& profile)
{
    JsonWriter json;
    json.BeginObject();
    json.Key(L"header").BeginObject()
        .Key(L"version").String(profile.Header.version)
        .Key(L"encoding").String(profile.Header.encoding)
        .Key(L"standalone").String(profile.Header.standalone)
        .EndObject();
    json.Key(L"name").String(profile.name)
        .Key(L"version").String(profile.version)
        .Key(L"clientMinVersion").String(profile.ClientMinVersion);
    json.Key(L"components").BeginArray();
    for (const ComponentNode& component : profile.Components) {
        json.BeginObject().Key(L"id").String(component.id);
        WriteTag(json.Key(L"tag"), component.tag);
        json.Key(L"items").BeginArray();
        for (const ItemNode& item : component.Items) {
            json.BeginObject().Key(L"id").String(item.id);
            WriteTag(json.Key(L"tag"), item.tag);
            json.Key(L"actions").BeginArray();
            for (const ActionNode& action : item.Actions) {
                json.BeginObject()
                    .Key(L"type").Number(action.type)
                    .Key(L"typeName").String(ActionTypeName(action.type))
                    .Key(L"method").Number(action.Method);
                json.Key(L"files").BeginArray();
                for (const FileNode& file : action.Files) {
                    WriteFile(json, file);
                }
                // Closing the files array and opening the registry array in one chain keeps both
                // arrays inside the same action object.
                json.EndArray().Key(L"registry").BeginArray();
                for (const RegistryNode& value : action.Registry) {
                    WriteRegistry(json, value);
                }
                json.EndArray().EndObject();
            }
            json.EndArray().EndObject();
        }
        json.EndArray().EndObject();
    }
    // Closes the components array, then the top-level object opened first.
    json.EndArray().EndObject();
    PrintLine(json.Text());
}

// The same model as indented text, one line per component, item, action, file and registry value,
// showing only the English tag names.
void PrintText(const XMLProfileInfo& profile)
{
    PrintLine(Format(L"Configuration \"%ls\" version %ls, ClientMinVersion %ls", profile.name, profile.version,
                     profile.ClientMinVersion));
    for (const ComponentNode& component : profile.Components) {
        PrintLine(Format(L"component %ls  %ls", component.id, component.tag.en));
        for (const ItemNode& item : component.Items) {
            PrintLine(Format(L"  item %ls  %ls", item.id, item.tag.en));
            for (const ActionNode& action : item.Actions) {
                // The casts match the %ld and %u conversions, whatever the widths of Method and
                // the vector sizes.
                PrintLine(Format(L"    action %ls, Method %ld: %u files, %u registry values",
                                 ActionTypeName(action.type), static_cast<long>(action.Method),
                                 static_cast<unsigned>(action.Files.size()),
                                 static_cast<unsigned>(action.Registry.size())));
                for (const FileNode& file : action.Files) {
                    PrintLine(Format(L"      file %ls  %ls  %ls  %ls", file.id, file.FileName, file.Version,
                                     file.URL));
                }
                for (const RegistryNode& value : action.Registry) {
                    PrintLine(Format(L"      registry %ls  %ls\\%ls  %ls = %ls", value.id, value.Root, value.Key,
                                     value.Name, value.Data));
                }
            }
        }
    }
}

// Downloads the template and, when it verified and took the local copy's
// place, reads the local copy back as the scan does.
int RunFetch(bool bJson)
{
    // On any failure below, the message states that the local template was left as it was.
    const HRESULT hr = DownloadXmlTemplate(DownloadServerUrl());
    // DescribeNetworkError gives empty text for a code it does not treat as a network failure;
    // such codes fall through to the template reasons below.
    const std::wstring network = FAILED(hr) ? DescribeNetworkError(DownloadServerUrl(), hr) : std::wstring();
    if (!network.empty()) {
        return Fail(hr, L"cannot fetch the template: " + network + L"; the local template was left as it was");
    }
    // E_FAIL gets a combined reason because it can mean either case; any other code is described
    // by DescribeFailure.
    if (FAILED(hr)) {
        // The download's "not 200 OK" and a text without the signed elements
        // share their code.
        const std::wstring reason = hr == E_FAIL ? L"the server did not deliver the template (not 200 OK), or it "
                                                   L"has no signed Components element or no Signature element"
                                                 : DescribeFailure(hr);
        return Fail(hr, std::wstring(L"cannot fetch the template from ") + DownloadServerUrl() + L": " + reason +
                            L"; the local template was left as it was");
    }
    // Reads the new local copy back through the same reader the scan uses, so success here means
    // the copy the scan will read is readable and verified.
    XMLProfileInfo profile;
    const HRESULT hrRead = ReadXmlTemplate(&profile);
    // The count is taken before DestroyXMLProfileInfo frees the model, so the output below needs
    // no live profile.
    const size_t cComponents = profile.Components.size();
    DestroyXMLProfileInfo(&profile);
    wchar_t wszPath[MAX_PATH] = {};
    // The full local path, built only for the messages and the JSON below.
    CombineFilePath(XML_TEMPLATE_RELATIVE_PATH, wszPath, FALSE);
    if (FAILED(hrRead)) {
        return Fail(hrRead, std::wstring(L"the fetched template ") + wszPath + L" cannot be read back: " +
                                DescribeTemplateFailure(wszPath, hrRead));
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"file").String(wszPath)
            .Key(L"server").String(DownloadServerUrl())
            .Key(L"verified").Bool(true)
            .Key(L"componentCount").Number(static_cast<long long>(cComponents))
            .EndObject();
        PrintLine(json.Text());
        return 0;
    }
    PrintLine(Format(L"%ls: fetched from %ls, signature verified, %u components", wszPath, DownloadServerUrl(),
                     static_cast<unsigned>(cComponents)));
    return 0;
}

// fetch takes no file, while verify and show each take exactly one; --json is taken out first and
// applies to all three.
int RunTemplate(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    if (args.size() == 1 && args[0] == L"fetch") {
        return RunFetch(bJson);
    }
    const bool bVerify = args.size() == 2 && args[0] == L"verify";
    const bool bShow = args.size() == 2 && args[0] == L"show";
    if (!bVerify && !bShow) {
        return UsageError(kTemplateCommand, L"expected 'template fetch [--json]', 'template verify FILE [--json]' or "
                                            L"'template show FILE [--json]'");
    }
    const std::wstring& path = args[1];
    XMLProfileInfo profile;
    // ReadXmlTemplateFile does the same read, unscramble, verify and parse as the scan, but on the
    // given file.
    const HRESULT hr = ReadXmlTemplateFile(path.c_str(), &profile);
    if (FAILED(hr)) {
        // The model is destroyed on failure as well as on success below, since the read may have
        // filled part of it.
        DestroyXMLProfileInfo(&profile);
        return Fail(hr, L"cannot use the template " + path + L": " + DescribeTemplateFailure(path, hr));
    }
    // verify prints only a summary (file, name, version, component count); show prints the whole
    // model.
    if (bVerify && bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"file").String(path)
            .Key(L"verified").Bool(true)
            .Key(L"name").String(profile.name)
            .Key(L"version").String(profile.version)
            .Key(L"componentCount").Number(static_cast<long long>(profile.Components.size()))
            .EndObject();
        PrintLine(json.Text());
    } else if (bVerify) {
        PrintLine(Format(L"%ls: signature verified, %u components", path.c_str(),
                         static_cast<unsigned>(profile.Components.size())));
    } else if (bJson) {
        PrintJson(profile);
    } else {
        PrintText(profile);
    }
    DestroyXMLProfileInfo(&profile);
    return 0;
}

}  // namespace

// The command's name, its help text and its entry point, in that order.
const Command kTemplateCommand = {
    L"template",
    L"template verify FILE [--json]  read, unscramble, verify and parse a template file as the scan does\n"
    L"template show FILE [--json]    the model of a template file that verifies\n"
    L"template fetch [--json]        download xml\\XMLTemplate.xml from the server; it replaces the local one\n"
    L"                               if it verifies",
    RunTemplate,
};

}  // namespace cli
