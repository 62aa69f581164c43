// The configuration template ("xml\XMLTemplate.xml"): its in-memory model,
// the parser that fills the model from the document's bytes, and the lookups
// that the checks use.
//
// The document, with element and attribute names matched case-insensitively
// and child elements found by FindChildNode (first element whose name holds
// the wanted name):
//
//   <?xml version encoding standalone?>          the first node, required
//   <Configuration name version>                 the last node, required
//     <Components>                               required
//       <any id>                                 every child element is a component
//         <tag><sc/><tc/><en/></tag>             required, all three texts required
//         <Item id>                              only children named "Item"
//           <tag>...</tag>                       required
//           <Action type>                        only children named "Action"
//             <Method>decimal</Method>           required
//             <FileList><any id name>...</any></FileList>          optional
//             <RegistryList><any id name>...</any></RegistryList>  optional
//     <Signature>text</Signature>                required
//     <ClientMinVersion>text</ClientMinVersion>  required
//
// Lists are held in std::vector in document order; every lookup returns the
// first match. Text fields are fixed-width, zero-terminated UTF-16 arrays; the
// width is a limit: a value that does not fit with its terminator rejects the
// whole template with 0xA0002A00 and a step line naming the field. Result
// words that the checks fill later start at 0.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <string>
#include <vector>

#include "engine/TemplateSchema.h"

// ---- Field widths, in characters with the terminator -----------------------
// One table for the parser and the bank's publishing kit (TemplateSchema.h).

constexpr size_t XML_ATTRIBUTE_NAME_CHARS = template_schema::kAttributeNameChars;
constexpr size_t XML_ATTRIBUTE_VALUE_CHARS = template_schema::kAttributeValueChars;
constexpr size_t XML_SIGNATURE_BYTES = template_schema::kSignatureBytes;  // UTF-8 bytes, no terminator

// ---- Records ---------------------------------------------------------------

// One attribute of an element (or pseudo-attribute of the declaration).
struct XMLAttributePair {
    wchar_t Name[XML_ATTRIBUTE_NAME_CHARS] = {};
    wchar_t Value[XML_ATTRIBUTE_VALUE_CHARS] = {};
};

// The XML declaration's pseudo-attributes; empty when absent.
struct XMLHeaderInfo {
    wchar_t version[template_schema::kHeaderChars] = {};
    wchar_t encoding[template_schema::kHeaderChars] = {};
    wchar_t standalone[template_schema::kHeaderChars] = {};
};

// Display texts of a component or an item, one per language.
struct TagNodeInfo {
    wchar_t sc[template_schema::kTagTextChars] = {};  // Simplified Chinese ("sc" child of "tag")
    wchar_t tc[template_schema::kTagTextChars] = {};  // Traditional Chinese ("tc")
    wchar_t en[template_schema::kTagTextChars] = {};  // English ("en")
};

// One file that a check expects (a child element of "FileList").
struct FileNode {
    wchar_t id[template_schema::kIdChars] = {};             // attribute "id"
    wchar_t FileName[template_schema::kEntryNameChars] = {};     // attribute "name"
    wchar_t Platform[template_schema::WidthOf(template_schema::kFileFields, "Platform")] = {};      // "Platform"; "X86" marks a 32-bit file
    LONG Verify = 0;                // "Verify", decimal
    wchar_t SHA1[template_schema::WidthOf(template_schema::kFileFields, "SHA1")] = {};          // "SHA1", hexadecimal digest text
    wchar_t TargetPath[template_schema::WidthOf(template_schema::kFileFields, "TargetPath")] = {};   // "TargetPath", a path macro and folder
    wchar_t DownloadPath[template_schema::WidthOf(template_schema::kFileFields, "DownloadPath")] = {}; // "DownloadPath"
    LONG Type = 0;                  // "Type", decimal
    LONG Size = 0;                  // "Size", decimal
    wchar_t URL[template_schema::WidthOf(template_schema::kFileFields, "URL")] = {};          // "URL"
    wchar_t Version[template_schema::WidthOf(template_schema::kFileFields, "Version")] = {};       // "Version"
    wchar_t ExecParam[template_schema::WidthOf(template_schema::kFileFields, "ExecParam")] = {};    // "ExecParam"
    wchar_t Guid[template_schema::WidthOf(template_schema::kFileFields, "GUID")] = {};         // "GUID" (named so as not to hide the GUID type)
    wchar_t NPPlugin[template_schema::WidthOf(template_schema::kFileFields, "NPPlugin")] = {};     // "NPPlugin"
    DWORD result = 0;               // the file's check and repair result, set by the checks
};

// One registry value that a check expects (a child element of "RegistryList").
struct RegistryNode {
    wchar_t id[template_schema::kIdChars] = {};         // attribute "id"
    wchar_t name[template_schema::kEntryNameChars] = {};     // attribute "name"
    wchar_t Platform[template_schema::WidthOf(template_schema::kRegistryFields, "Platform")] = {};  // "Platform"; "X86" marks the 32-bit view
    wchar_t Root[template_schema::WidthOf(template_schema::kRegistryFields, "Root")] = {};      // "Root", a root key name
    wchar_t Key[template_schema::WidthOf(template_schema::kRegistryFields, "Key")] = {};      // "Key", the sub-key path
    wchar_t Name[template_schema::WidthOf(template_schema::kRegistryFields, "Name")] = {};      // "Name", the value name
    wchar_t Type[template_schema::WidthOf(template_schema::kRegistryFields, "Type")] = {};      // "Type", a value type name such as "REG_SZ"
    wchar_t Data[template_schema::WidthOf(template_schema::kRegistryFields, "Data")] = {};    // "Data", the expected data as text
};

using FileNodeList = std::vector<FileNode>;
using RegistryNodeList = std::vector<RegistryNode>;

constexpr DWORD XML_ACTION_SCAN = 0;    // "Scan", or no "type" attribute
constexpr DWORD XML_ACTION_REPAIR = 1;  // "Repair"
constexpr DWORD XML_ACTION_OTHER = 2;   // any other value

// An element named "Action" under an item.
struct ActionNode {
    DWORD type = XML_ACTION_SCAN;  // attribute "type", XML_ACTION_*
    LONG Method = 0;               // "Method" as a base-10 number; 0 when not a number
    FileNodeList Files;            // entries of "FileList"; empty when there is none
    RegistryNodeList Registry;     // entries of "RegistryList"; empty when there is none
};

// An element named "Item" under a component.
struct ItemNode {
    wchar_t id[template_schema::kIdChars] = {};               // attribute "id"
    TagNodeInfo tag;
    std::vector<ActionNode> Actions;
    DWORD result = 0;    // the item's check and repair result, set by the checks
    DWORD platform = 0;  // set by the control checks: whether all its files suit this Windows
};

// A child element of "Components".
struct ComponentNode {
    wchar_t id[template_schema::kIdChars] = {};  // attribute "id" ("01" browser controls, "02" USB-key driver)
    TagNodeInfo tag;
    DWORD result = 0;    // the component's check and repair result, set by the checks
    std::vector<ItemNode> Items;
};

// The whole template. Owned by whoever called the parser; copyable.
struct XMLProfileInfo {
    XMLHeaderInfo Header;
    wchar_t name[template_schema::kConfigurationNameChars] = {};  // root attribute "name"
    wchar_t version[template_schema::kConfigurationVersionChars] = {};  // root attribute "version"
    wchar_t ClientMinVersion[template_schema::kClientMinVersionChars] = {};  // text of "ClientMinVersion"
    BYTE Signature[XML_SIGNATURE_BYTES] = {};  // text of "Signature" as UTF-8
    DWORD SignatureLength = 0;                 // bytes used in Signature
    std::vector<ComponentNode> Components;
};

// ---- Parser ----------------------------------------------------------------
// Each returns 0 or the failing step's code:
//   0x80070057  a null argument (a zero length for the bytes)
//   0xA0002A00  the first node is not the declaration "xml", the root is not
//               "Configuration", or a value does not fit its field
//   0xA0001A30  a required element is missing
//   0x800705B9  a document that does not parse, or a failing DOM accessor
//   0x8007000E  memory
//   any other failing DOM call's HRESULT, unchanged
// A failing list level keeps the records it completed before the failure;
// the profile is then still released with DestroyXMLProfileInfo.

// Loads pbData[0..cbData) (UTF-8, not terminated), reads the header and the
// configuration into *pstProfile (emptied first) and releases the DOM.
HRESULT ParseXMLProfileInformation(const BYTE* pbData, DWORD cbData, XMLProfileInfo* pstProfile);

// After a failed ParseXMLProfileInformation on this thread: which element is
// missing or too long, with its place in the document ("the element <Method>
// is missing in Configuration/Components/Component[id=01]/Item[id=7]/Action");
// empty when the failure was another kind.
std::wstring GetTemplateParseProblem();

// The declaration's pseudo-attributes.
HRESULT GetXMLHeaderPropertyInfo(IXMLDOMDocument* pDocument, XMLHeaderInfo* pstHeader);
// The root's name and attributes, the components, the signature and
// ClientMinVersion (the header is left alone).
HRESULT GetXMLConfigurationInfo(IXMLDOMNode* pRootNode, XMLProfileInfo* pstProfile);
// The levels of the model: each appends to *pList in document order.
HRESULT GetXMLComponentNodeInfoList(IXMLDOMNode* pComponentsNode, std::vector<ComponentNode>* pList);
HRESULT GetXMLItemNodeInfoList(IXMLDOMNode* pComponentNode, std::vector<ItemNode>* pList);
HRESULT GetXMLActionNodeInfoList(IXMLDOMNode* pItemNode, std::vector<ActionNode>* pList);
HRESULT GetXMLFileNodeInfoList(IXMLDOMNode* pFileListNode, FileNodeList* pList);
HRESULT GetXMLRegistryNodeInfoList(IXMLDOMNode* pRegistryListNode, RegistryNodeList* pList);
// The "tag" child of a component or item with its three texts.
HRESULT GetXMLTagNodeInfo(IXMLDOMNode* pParentNode, TagNodeInfo* pstTag);
// Every attribute of the node whose name and text both exist, in document
// order (replaces *pPairs). A node without attributes gives an empty list.
HRESULT GetNamedNodeAttributes(IXMLDOMNode* pNode, std::vector<XMLAttributePair>* pPairs);

// ---- Release ---------------------------------------------------------------
// Each empties the lists that the record owns; null gives 0x80070057.

HRESULT DestroyXMLProfileInfo(XMLProfileInfo* pstProfile);
HRESULT ReleaseXMLComponentInfoNode(ComponentNode* pstComponent);
HRESULT ReleaseXMLItemInfoNode(ItemNode* pstItem);
HRESULT ReleaseXMLActionInfoNode(ActionNode* pstAction);

// ---- Lookups: pointers into the model, or null -----------------------------

// The first component whose id equals lpwComponentId, ignoring case.
ComponentNode* FindSpecifiedComponentNode(XMLProfileInfo* pstProfile, LPCWSTR lpwComponentId);
// The first action of the item of the given type (XML_ACTION_*).
ActionNode* FindSpecifiedActionNode(ItemNode* pstItem, DWORD dwActionType);
// The file or registry entries of the first action of that type; null when
// there is no such action or it has no entries.
FileNodeList* FindFileListHeadFromItemNode(ItemNode* pstItem, DWORD dwActionType);
RegistryNodeList* FindRegistryListHeadFromItemNode(ItemNode* pstItem, DWORD dwActionType);
// The first file entry whose FileName equals lpwFileName, ignoring case.
FileNode* FindSpecifiedFileNode(FileNodeList* pFileList, LPCWSTR lpwFileName);
// Platform equals "X86" ignoring case; FALSE for null.
BOOL IsX86PlatformFile(const FileNode* pstFile);
BOOL IsX86PlatformRegistry(const RegistryNode* pstRegistry);
