// vardenctl check/repair controls: the bank's browser controls of the local
// template's component "01", as the scan's item 1005.
#include "CmdInspect.h"

#include "core/Misc.h"
#include "engine/BrowserPlugin.h"
#include "engine/TemplateTrust.h"
#include "platform/Result.h"

namespace cli {

namespace {

// Any file type outside the three known ones is shown as "skipped".
const wchar_t* TypeName(LONG lType)
{
    switch (lType) {
    case CONTROL_FILE_TYPE_ACTIVEX:
        return L"ActiveX control";
    case CONTROL_FILE_TYPE_PLUGIN:
        return L"plug-in";
    case CONTROL_FILE_TYPE_PLAIN:
        return L"file";
    default:
        return L"skipped";
    }
}

// The numeric result is printed before ComponentResultWord's word for it, so the raw code stays
// visible in the text output.
std::wstring ResultText(DWORD dwResult)
{
    return Format(L"%lu %ls", static_cast<unsigned long>(dwResult), ComponentResultWord(dwResult));
}

// When GetControlFilePath fails, a fixed note replaces the path and the failure is not passed on.
std::wstring PathOf(const FileNode& file)
{
    std::wstring path;
    return SUCCEEDED(GetControlFilePath(file, path)) ? path : std::wstring(L"(refused: leaves its folder)");
}

// The file list a run reports: the Scan list after a check, the Repair list
// after a repair.
const FileNodeList* ShownFiles(ItemNode& item, bool bRepair)
{
    // The list may be absent. Callers then emit an empty files array in JSON or no file rows in
    // text.
    return FindFileListHeadFromItemNode(&item, bRepair ? XML_ACTION_REPAIR : XML_ACTION_SCAN);
}

void PrintJson(const std::wstring& templatePath, ComponentNode& component, bool bRepair)
{
    JsonWriter json;
    json.BeginObject()
        .Key(L"template").String(templatePath)
        .Key(L"component").String(component.id)
        .Key(L"result").Number(component.result)
        .Key(L"resultName").String(ComponentResultWord(component.result))
        .Key(L"items").BeginArray();
    for (ItemNode& item : component.Items) {
        json.BeginObject()
            .Key(L"id").String(item.id)
            .Key(L"name").String(item.tag.en)
            .Key(L"result").Number(item.result)
            .Key(L"resultName").String(ComponentResultWord(item.result))
            .Key(L"platform").Number(item.platform)
            .Key(L"files").BeginArray();
        if (const FileNodeList* pFiles = ShownFiles(item, bRepair)) {
            for (const FileNode& file : *pFiles) {
                json.BeginObject()
                    .Key(L"name").String(file.FileName)
                    .Key(L"type").Number(file.Type)
                    .Key(L"typeName").String(TypeName(file.Type))
                    .Key(L"path").String(PathOf(file))
                    .Key(L"result").Number(file.result)
                    .Key(L"resultName").String(ComponentResultWord(file.result))
                    .EndObject();
            }
        }
        json.EndArray().EndObject();
    }
    json.EndArray().EndObject();
    PrintLine(json.Text());
}

void PrintText(const std::wstring& templatePath, ComponentNode& component, bool bRepair)
{
    PrintLine(Format(L"Template %ls", templatePath.c_str()));
    // Component, item and file rows share ResultText, so each level shows both the number and the
    // word.
    PrintLine(Format(L"Component %ls (%ls): %ls", component.id, component.tag.en, ResultText(component.result).c_str()));
    for (ItemNode& item : component.Items) {
        PrintLine(Format(L"  Item %ls (%ls): %ls%ls", item.id, item.tag.en, ResultText(item.result).c_str(),
                         item.platform == 0 && !bRepair ? L", a file does not suit this Windows" : L""));
        if (const FileNodeList* pFiles = ShownFiles(item, bRepair)) {
            for (const FileNode& file : *pFiles) {
                PrintLine(Format(L"    %-30ls %-15ls %-16ls %ls", file.FileName, TypeName(file.Type),
                                 ResultText(file.result).c_str(), PathOf(file).c_str()));
            }
        }
    }
}

int Run(const Args& input, bool bRepair)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    if (!args.empty()) {
        const Command& command = bRepair ? kRepairCommand : kCheckCommand;
        return UsageError(command, Format(L"unexpected '%ls'; expected '%ls controls [--json]'", args[0].c_str(),
                                          bRepair ? L"repair" : L"check"));
    }
    // ReadXmlTemplate takes no path, so this combined path serves only the messages and the
    // output.
    wchar_t wszTemplate[MAX_PATH] = {};
    CombineFilePath(XML_TEMPLATE_RELATIVE_PATH, wszTemplate, FALSE);
    XMLProfileInfo profile;
    const HRESULT hrRead = ReadXmlTemplate(&profile);
    if (FAILED(hrRead)) {
        // The profile is destroyed on every return after ReadXmlTemplate, including its failure,
        // before the message is built.
        DestroyXMLProfileInfo(&profile);
        std::wstring reason = DescribeFileFailure(wszTemplate, hrRead);
        // An empty reason from DescribeFileFailure means the file itself is usable, so the failure
        // is put down to verification or parsing.
        if (reason.empty()) {
            reason = L"it does not verify or parse (see 'vardenctl template verify')";
        }
        return Fail(hrRead, std::wstring(L"cannot use the template ") + wszTemplate + L": " + reason);
    }
    ComponentNode* pComponent = FindSpecifiedComponentNode(&profile, BROWSER_PLUGIN_COMPONENT_ID);
    if (pComponent == NULL) {
        DestroyXMLProfileInfo(&profile);
        return Fail(VARDEN_E_NOT_FOUND, std::wstring(L"the template ") + wszTemplate +
                                            L" has no component 01 (browser controls)");
    }
    // The repair runs only after a successful check and updates the same component node, so a
    // repair run prints the repair's results.
    HRESULT hr = CheckBrowserPlugin(pComponent);
    if (SUCCEEDED(hr) && bRepair) {
        hr = RepairkBrowserPlugin(pComponent, NULL, DownloadServerUrl());
    }
    if (FAILED(hr)) {
        DestroyXMLProfileInfo(&profile);
        return Fail(hr, bRepair ? L"the browser controls could not be repaired"
                                : L"the browser controls could not be checked");
    }
    if (bJson) {
        PrintJson(wszTemplate, *pComponent, bRepair);
    } else {
        PrintText(wszTemplate, *pComponent, bRepair);
    }
    // The result is read before DestroyXMLProfileInfo because pComponent points into the profile.
    const bool bFailed = bRepair && pComponent->result == COMPONENT_RESULT_REPAIR_FAILED;
    DestroyXMLProfileInfo(&profile);
    if (bFailed) {
        // A JSON run prints no error line but still exits 1 when any control could not be
        // repaired.
        if (!bJson) {
            PrintErrorLine(Format(L"error 0x%08X: %ls", static_cast<unsigned>(E_FAIL),
                                  L"some browser controls could not be repaired (result 5 above)"));
        }
        return 1;
    }
    return 0;
}

int CheckControls(const Args& args)
{
    return Run(args, false);
}

int RepairControls(const Args& args)
{
    return Run(args, true);
}

}  // namespace

// The controls target has both a check and a repair handler.
const InspectTarget kControlsTarget = {
    L"controls",
    L"check controls [--json]",
    CheckControls,
    L"repair controls [--json]",
    RepairControls,
};

}  // namespace cli
