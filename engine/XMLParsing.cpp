// The configuration template parser and its model.
#include "engine/XMLParsing.h"

#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <shlwapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>
#include <utility>

namespace {

// What made the last parse on this thread fail, for the caller's message.
thread_local std::wstring t_parseProblem;

// "Configuration/Components/Component[id=01]/Item[id=7]/Action": where pNode
// stands in the document, each element with its id when it has one. Only
// called on the failure path.
std::wstring ElementPath(IXMLDOMNode* pNode)
{
    std::wstring path;
    ComPtr<IXMLDOMNode> node;
    if (pNode != NULL) {
        // node takes its own reference here, so its release when the walk moves up or ends leaves
        // the caller's reference to pNode untouched.
        pNode->AddRef();
        *node.put() = pNode;
    }
    // The walk stops after 32 levels, at the first node that is not an element (the document node
    // above the root), or when a DOM call fails, so the path begins at the root element.
    for (int depth = 0; node && depth < 32; ++depth) {
        DOMNodeType nodeType = NODE_INVALID;
        if (FAILED(node->get_nodeType(&nodeType)) || nodeType != NODE_ELEMENT) {
            break;
        }
        UniqueBstr name;
        // A failing get_nodeName leaves name null; that step is then shown as "?" rather than
        // ending the path.
        node->get_nodeName(name.put());
        std::wstring step = name ? name.get() : L"?";
        std::vector<XMLAttributePair> pairs;
        if (SUCCEEDED(GetNamedNodeAttributes(node.get(), &pairs))) {
            for (const XMLAttributePair& pair : pairs) {
                // Only the first attribute named id, in any letter case, is shown; an element
                // without one appears by its name alone.
                if (_wcsicmp(pair.Name, L"id") == 0) {
                    step += L"[id=" + std::wstring(pair.Value) + L"]";
                    break;
                }
            }
        }
        // Steps are prepended while climbing: Item[id=7] first, then Component[id=01]/Item[id=7],
        // and so on up to Configuration.
        path = path.empty() ? step : step + L"/" + path;
        ComPtr<IXMLDOMNode> parent;
        // Any result but S_OK, as when there is no parent, ends the walk.
        if (node->get_parentNode(parent.put()) != S_OK) {
            break;
        }
        node = std::move(parent);
    }
    return path;
}

constexpr wchar_t XML_NODENAME_HEAD[] = L"xml";
constexpr wchar_t XML_NODENAME_ROOT[] = L"Configuration";
constexpr wchar_t XML_NODENAME_ITEM[] = L"Item";
constexpr wchar_t XML_NODENAME_ACTION[] = L"Action";

// A step name that carries a field or element name ("Check length of URL").
// A template names a hundred thousand such steps; the name is formatted only
// when a trace consumer takes step lines, since nothing reads it otherwise.
struct StepName {
    // The formatted name holds at most 127 characters: _snprintf gets one byte less than the
    // buffer and the last byte is set to zero, since _snprintf leaves a truncated result
    // unterminated.
    char text[128];
    StepName(const char* lpPrefix, LPCWSTR lpwName)
    {
        // With both trace flags off, the name stays empty, and that empty text is what the step
        // macros receive.
        text[0] = '\0';
        if (IsTraceFlagEnabled(TRACE_FLAG_INFO | TRACE_FLAG_ERROR)) {
            _snprintf(text, sizeof(text) - 1, "%s %ls", lpPrefix, lpwName);
            text[sizeof(text) - 1] = '\0';
        }
    }
    // The implicit conversion lets a temporary StepName stand wherever the step macros take a C
    // string; the text lives until the end of the full expression.
    operator const char*() const { return text; }
};

// The helpers below write their step lines under the calling function's name.

// Copies cchText characters into a fixed-width field. A text that does not
// fit with its terminator rejects the document: the widths are limits.
template <size_t N>
HRESULT CopyField(const TraceHelper& trace, LPCWSTR lpwField, const wchar_t* lpwText, size_t cchText,
                  wchar_t (&field)[N])
{
    // The terminator needs one slot, so a field of N characters holds at most N - 1. With N of 64,
    // 63 characters pass and 64 reject the document.
    STEP_IF(StepName("Check length of", lpwField), cchText >= N, VARDEN_E_BAD_DOCUMENT);
    // wmemcpy is skipped for an empty text, whose pointer may be null (a null BSTR).
    if (cchText != 0) {
        wmemcpy(field, lpwText, cchText);
    }
    // In bounds because the check above guarantees cchText < N.
    field[cchText] = L'\0';
    return S_OK;
}

template <size_t N>
HRESULT CopyBstrField(const TraceHelper& trace, LPCWSTR lpwField, BSTR bstrText, wchar_t (&field)[N])
{
    // A null BSTR counts as an empty string, so it gives an empty field, not a failure.
    return CopyField(trace, lpwField, bstrText, bstrText ? SysStringLen(bstrText) : 0, field);
}

// Appends a completed record; a record that cannot be linked is dropped.
template <typename T>
HRESULT AppendRecord(const TraceHelper& trace, std::vector<T>& list, T& record)
{
    // The record is moved into the list, so after this call the caller's record is in its
    // moved-from state and is not read again.
    bool bAppended = false;
    // bad_alloc from growing the vector becomes E_OUTOFMEMORY with a step line, instead of an
    // exception leaving the parser.
    try {
        list.push_back(std::move(record));
        bAppended = true;
    } catch (const std::bad_alloc&) {
    }
    STEP_IF("New buffer", !bAppended, E_OUTOFMEMORY);
    return S_OK;
}

// The first pair named lpwName (ignoring case), or null.
const XMLAttributePair* FindAttribute(const std::vector<XMLAttributePair>& pairs, LPCWSTR lpwName)
{
    // When names differ only in letter case, the first in the map's order wins.
    for (const XMLAttributePair& pair : pairs) {
        if (_wcsicmp(pair.Name, lpwName) == 0) {
            return &pair;
        }
    }
    return NULL;
}

// Copies the attribute into the field when the element has it; an absent
// attribute leaves the field empty.
template <size_t N>
HRESULT CopyAttribute(const TraceHelper& trace, const std::vector<XMLAttributePair>& pairs, LPCWSTR lpwName,
                      wchar_t (&field)[N])
{
    const XMLAttributePair* pPair = FindAttribute(pairs, lpwName);
    if (pPair == NULL) {
        return S_OK;
    }
    // The value is a zero-terminated fixed field, so wcslen gives the length CopyField needs.
    return CopyField(trace, lpwName, pPair->Value, wcslen(pPair->Value), field);
}

// Calls fn(child, name) for each child element of pParent in document order
// and stops at the first failure.
template <typename Fn>
HRESULT ForEachChildElement(const TraceHelper& trace, IXMLDOMNode* pParent, Fn&& fn)
{
    ComPtr<IXMLDOMNode> child;
    // A result that is not a failure but not S_OK either (no first child) ends the walk without
    // error.
    HRESULT hrWalk = pParent->get_firstChild(child.put());
    STEP_HR("get_firstChild", hrWalk);
    while (hrWalk == S_OK && child) {
        DOMNodeType nodeType = NODE_INVALID;
        STEP_HR("get_nodeType", child->get_nodeType(&nodeType));
        // Text, comments and processing instructions between elements are walked past but never
        // handed to fn.
        if (nodeType == NODE_ELEMENT) {
            UniqueBstr bstrNodeName;
            STEP_HR("get_nodeName", child->get_nodeName(bstrNodeName.put()));
            // A null node name is passed as an empty string, so fn never sees null.
            const HRESULT hrChild = fn(child.get(), bstrNodeName.get() ? bstrNodeName.get() : L"");
            // fn's failure is returned unchanged and without a step line here, since fn writes its
            // own.
            if (FAILED(hrChild)) {
                return hrChild;
            }
        }
        ComPtr<IXMLDOMNode> next;
        hrWalk = child->get_nextSibling(next.put());
        STEP_HR("get_nextSibling", hrWalk);
        child = std::move(next);
    }
    return S_OK;
}

// StrStrIW(lpwName, lpwWanted) != NULL, the rule by which children are
// found. StrStrIW compares through the locale's sort weights, which costs
// more than the rest of a lookup; element names are nearly always ASCII, and
// for two ASCII texts (no control characters: XML names have none) ASCII
// case folding gives its answer. Anything else goes to StrStrIW.
bool NameHolds(LPCWSTR lpwName, LPCWSTR lpwWanted)
{
    // One pass over each text both measures it and checks that every character lies in 0x20..0x7F.
    // A single character outside that range sends the comparison to StrStrIW.
    bool bAscii = true;
    size_t cchName = 0;
    for (; lpwName[cchName] != L'\0'; ++cchName) {
        bAscii = bAscii && lpwName[cchName] >= 0x20 && lpwName[cchName] < 0x80;
    }
    size_t cchWanted = 0;
    for (; lpwWanted[cchWanted] != L'\0'; ++cchWanted) {
        bAscii = bAscii && lpwWanted[cchWanted] >= 0x20 && lpwWanted[cchWanted] < 0x80;
    }
    if (!bAscii) {
        return StrStrIW(lpwName, lpwWanted) != NULL;
    }
    const auto fold = [](wchar_t ch) { return (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch + 0x20) : ch; };
    // Each start position where the wanted name still fits is tried. For "OldURL" and "url",
    // positions 0 to 3 are tried and position 3 matches. An empty wanted name matches at position
    // 0.
    for (size_t dwPos = 0; dwPos + cchWanted <= cchName; ++dwPos) {
        size_t i = 0;
        while (i < cchWanted && fold(lpwName[dwPos + i]) == fold(lpwWanted[i])) {
            ++i;
        }
        if (i == cchWanted) {
            return true;
        }
    }
    return false;
}

// The child elements of one record, read in one walk. A record looks up a
// dozen children among a dozen siblings; walking the siblings again for every
// lookup (FindChildNode) costs a DOM call per sibling per lookup. Find keeps
// FindChildNode's rule exactly: the first element in document order whose
// name holds the wanted name as a case-insensitive substring (StrStrIW), so
// an OldURL ahead of URL is still taken for it. DOM failures give 0x800705B9
// as FindChildNode's do.
class ChildElements {
public:
    HRESULT Read(const TraceHelper& trace, IXMLDOMNode* pParent)
    {
        // Clearing first lets one object be read again for another parent.
        m_children.clear();
        // The parent is kept without a reference, only for Where() on the failure path.
        m_pParent = pParent;
        ComPtr<IXMLDOMNode> child;
        HRESULT hrWalk = pParent->get_firstChild(child.put());
        STEP_IF("get_firstChild", FAILED(hrWalk), VARDEN_E_DOM);
        while (hrWalk == S_OK && child) {
            DOMNodeType nodeType = NODE_INVALID;
            STEP_IF("get_nodeType", FAILED(child->get_nodeType(&nodeType)), VARDEN_E_DOM);
            ComPtr<IXMLDOMNode> next;
            // The next sibling is fetched before child is moved into the record below; after that
            // move child is empty.
            hrWalk = child->get_nextSibling(next.put());
            STEP_IF("get_nextSibling", FAILED(hrWalk), VARDEN_E_DOM);
            if (nodeType == NODE_ELEMENT) {
                Child element;
                STEP_IF("get_nodeName", child->get_nodeName(element.name.put()) != S_OK, VARDEN_E_DOM);
                // An element whose name comes back null is left out, so no lookup can ever find
                // it.
                if (element.name) {
                    element.node = std::move(child);
                    STEP_HR("Keep child", AppendRecord(trace, m_children, element));
                }
            }
            child = std::move(next);
        }
        return S_OK;
    }

    // The child with a reference that this object keeps, or
    // 0xA0001A30 with the step line "Find child NAME".
    HRESULT Find(const TraceHelper& trace, LPCWSTR lpwName, IXMLDOMNode** ppChild) const
    {
        if (Lookup(lpwName, ppChild)) {
            return S_OK;
        }
        // The message names the wanted element and the parent's path, as in "the element <URL> is
        // missing in Configuration/Components/Component[id=01]/Item[id=7]/Action/FileList/File".
        t_parseProblem = L"the element <" + std::wstring(lpwName) + L"> is missing in " + Where();
        return LOG_STEP_FAILURE(StepName("Find child", lpwName), "no child element matches", VARDEN_E_NOT_FOUND);
    }

    // The same lookup for an element that may be absent: no step line.
    bool Lookup(LPCWSTR lpwName, IXMLDOMNode** ppChild) const
    {
        *ppChild = NULL;
        // Children are tried in document order, and the first whose name holds lpwName wins, as a
        // FindChildNode walk over the same parent would find.
        for (const Child& child : m_children) {
            if (NameHolds(child.name.get(), lpwName)) {
                *ppChild = child.node.get();
                return true;
            }
        }
        return false;
    }

    // The parent's place in the document (failure path only).
    std::wstring Where() const { return ElementPath(m_pParent); }

private:
    IXMLDOMNode* m_pParent = NULL;  // the caller's, alive while this object is
    struct Child {
        UniqueBstr name;
        ComPtr<IXMLDOMNode> node;
    };
    std::vector<Child> m_children;
};

// The text of the first child element whose name holds lpwChild.
HRESULT ReadChildText(const TraceHelper& trace, const ChildElements& children, LPCWSTR lpwChild, UniqueBstr& text)
{
    // pChild is borrowed from children (see Lookup) and is not released here.
    IXMLDOMNode* pChild = NULL;
    STEP_HR(StepName("FindChildNode", lpwChild), children.Find(trace, lpwChild, &pChild));
    // get_text's string goes into the caller's UniqueBstr, which frees it.
    STEP_HR(StepName("get_text of", lpwChild), pChild->get_text(text.put()));
    return S_OK;
}

template <size_t N>
HRESULT ReadChildField(const TraceHelper& trace, const ChildElements& children, LPCWSTR lpwChild,
                       wchar_t (&field)[N])
{
    UniqueBstr text;
    // A missing child's 0xA0001A30 passes through with the message Find has already recorded.
    const HRESULT hr = ReadChildText(trace, children, lpwChild, text);
    if (FAILED(hr)) {
        return hr;
    }
    const HRESULT hrCopy = CopyBstrField(trace, lpwChild, text.get(), field);
    // Only the length rejection gets its own message. With N of 33, it reads "is longer than 32
    // characters".
    if (hrCopy == VARDEN_E_BAD_DOCUMENT) {
        t_parseProblem = L"the text of <" + std::wstring(lpwChild) + L"> in " + children.Where() +
                         L" is longer than " + std::to_wstring(N - 1) + L" characters";
    }
    return hrCopy;
}

// A decimal child as by wcstol: leading digits count, anything else is 0.
HRESULT ReadChildNumber(const TraceHelper& trace, const ChildElements& children, LPCWSTR lpwChild, LONG* plValue)
{
    UniqueBstr text;
    const HRESULT hr = ReadChildText(trace, children, lpwChild, text);
    if (FAILED(hr)) {
        return hr;
    }
    *plValue = text ? wcstol(text.get(), NULL, 10) : 0;
    return S_OK;
}

// Reads a list whose entries are optional (FileList, RegistryList): a missing
// list element leaves the list empty.
template <typename T, typename Reader>
HRESULT ReadOptionalList(const TraceHelper& trace, const ChildElements& children, LPCWSTR lpwListName,
                         std::vector<T>* pList, Reader reader)
{
    IXMLDOMNode* pListNode = NULL;
    // Lookup is used, not Find, because an absent list is normal and must neither set the problem
    // text nor log a failure.
    if (!children.Lookup(lpwListName, &pListNode)) {
        LogStepSuccess(trace.Name(), StepName("No list", lpwListName));
        return S_OK;
    }
    // The reader appends entries to pList; a failure in any one entry fails the whole action.
    STEP_HR(StepName("Read list", lpwListName), reader(pListNode, pList));
    return S_OK;
}

// The pseudo-attributes written in the declaration's text
// ('version="1.0" encoding="UTF-8"'), for DOMs that expose the declaration
// without an attribute map (Wine's MSXML gives an empty one).
HRESULT ParseDeclarationText(const TraceHelper& trace, LPCWSTR lpwText, std::vector<XMLAttributePair>& pairs)
{
    // Traced on 'version="1.0" encoding="UTF-8"': the first pass takes version and 1.0, the second
    // encoding and UTF-8, and the third finds no name and returns S_OK.
    const wchar_t* p = lpwText;
    for (;;) {
        while (iswspace(*p)) {
            ++p;
        }
        const wchar_t* pName = p;
        while (*p != L'\0' && *p != L'=' && !iswspace(*p)) {
            ++p;
        }
        const size_t cchName = static_cast<size_t>(p - pName);
        while (iswspace(*p)) {
            ++p;
        }
        // Anything that does not look like name="value" ends the scan quietly, keeping the pairs
        // found so far. Only a name or value too long for its field fails.
        if (cchName == 0 || *p != L'=') {
            return S_OK;
        }
        ++p;
        while (iswspace(*p)) {
            ++p;
        }
        const wchar_t wchQuote = *p;
        if (wchQuote != L'"' && wchQuote != L'\'') {
            return S_OK;
        }
        const wchar_t* pValue = ++p;
        while (*p != L'\0' && *p != wchQuote) {
            ++p;
        }
        // An unterminated quote also ends the scan, and its pair is dropped.
        if (*p != wchQuote) {
            return S_OK;
        }
        XMLAttributePair pair;
        STEP_HR("Copy declaration name", CopyField(trace, L"attribute name", pName, cchName, pair.Name));
        STEP_HR("Copy declaration value",
                CopyField(trace, L"declaration value", pValue, static_cast<size_t>(p - pValue), pair.Value));
        STEP_HR("Append declaration attribute", AppendRecord(trace, pairs, pair));
        // Steps past the closing quote to the next pseudo-attribute.
        ++p;
    }
}

}  // namespace

// ---- Parser -----------------------------------------------------------------

HRESULT GetNamedNodeAttributes(IXMLDOMNode* pNode, std::vector<XMLAttributePair>* pPairs)
{
    TraceHelper trace("GetNamedNodeAttributes");
    STEP_IF("Check parameter", pNode == NULL || pPairs == NULL, E_INVALIDARG);
    // The list is cleared first, so after a failure it holds only pairs from this node read before
    // the failing step.
    pPairs->clear();
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    STEP_HR("get_attributes", pNode->get_attributes(attributes.put()));
    // A node without an attribute map gives an empty list and success.
    if (!attributes) {
        return S_OK;
    }
    long cAttributes = 0;
    STEP_HR("get_length", attributes->get_length(&cAttributes));
    for (long i = 0; i < cAttributes; ++i) {
        ComPtr<IXMLDOMNode> attribute;
        STEP_HR("get_item", attributes->get_item(i, attribute.put()));
        if (!attribute) {
            continue;
        }
        UniqueBstr bstrName;
        UniqueBstr bstrText;
        STEP_HR("get_nodeName", attribute->get_nodeName(bstrName.put()));
        STEP_HR("get_text", attribute->get_text(bstrText.put()));
        // An attribute whose name or text comes back null is skipped, not treated as an error.
        if (!bstrName || !bstrText) {
            continue;
        }
        XMLAttributePair pair;
        STEP_HR("Copy attribute name", CopyBstrField(trace, L"attribute name", bstrName.get(), pair.Name));
        // The attribute's own name is used as the field name, so a value that is too long is
        // traced under that name.
        STEP_HR("Copy attribute value", CopyBstrField(trace, bstrName.get(), bstrText.get(), pair.Value));
        STEP_HR("Append attribute", AppendRecord(trace, *pPairs, pair));
    }
    return S_OK;
}

HRESULT GetXMLTagNodeInfo(IXMLDOMNode* pParentNode, TagNodeInfo* pstTag)
{
    TraceHelper trace("GetXMLTagNodeInfo");
    STEP_IF("Check parameter", pParentNode == NULL || pstTag == NULL, E_INVALIDARG);
    ComPtr<IXMLDOMNode> tag;
    // This is a direct DOM walk with the substring rule, so an earlier child whose name merely
    // holds "tag" would be taken as the tag.
    const HRESULT hrTag = FindChildNode(pParentNode, L"tag", tag.put());
    if (hrTag == VARDEN_E_NOT_FOUND) {
        // FindChildNode records no problem text, so the text is set here, and only for a missing
        // tag.
        t_parseProblem = L"the element <tag> is missing in " + ElementPath(pParentNode);
    }
    STEP_HR("FindChildNode tag", hrTag);
    ChildElements texts;
    STEP_HR("Read children of tag", texts.Read(trace, tag.get()));
    // sc, tc and en are all required. A missing one, or a text too long for its field, fails the
    // record and with it the whole parse.
    STEP_HR("Read sc", ReadChildField(trace, texts, L"sc", pstTag->sc));
    STEP_HR("Read tc", ReadChildField(trace, texts, L"tc", pstTag->tc));
    STEP_HR("Read en", ReadChildField(trace, texts, L"en", pstTag->en));
    return S_OK;
}

HRESULT GetXMLFileNodeInfoList(IXMLDOMNode* pFileListNode, FileNodeList* pList)
{
    TraceHelper trace("GetXMLFileNodeInfoList");
    STEP_IF("Check parameter", pFileListNode == NULL || pList == NULL, E_INVALIDARG);
    // Each child element is one file entry, whatever its name. id and name come from optional
    // attributes; every child value read below is required.
    return ForEachChildElement(trace, pFileListNode, [&](IXMLDOMNode* pEntry, LPCWSTR) -> HRESULT {
        std::vector<XMLAttributePair> pairs;
        STEP_HR("GetNamedNodeAttributes", GetNamedNodeAttributes(pEntry, &pairs));
        FileNode file;
        STEP_HR("Copy id", CopyAttribute(trace, pairs, L"id", file.id));
        STEP_HR("Copy name", CopyAttribute(trace, pairs, L"name", file.FileName));
        ChildElements children;
        STEP_HR("Read children", children.Read(trace, pEntry));
        // Read in this order: an earlier sibling whose name holds a later
        // child's name is taken for it (FindChildNode matches substrings).
        STEP_HR("Read Platform", ReadChildField(trace, children, L"Platform", file.Platform));
        // Verify, Type and Size are read as numbers, so an empty or non-numeric text yields 0
        // rather than a failure.
        STEP_HR("Read Verify", ReadChildNumber(trace, children, L"Verify", &file.Verify));
        STEP_HR("Read SHA1", ReadChildField(trace, children, L"SHA1", file.SHA1));
        STEP_HR("Read TargetPath", ReadChildField(trace, children, L"TargetPath", file.TargetPath));
        STEP_HR("Read DownloadPath", ReadChildField(trace, children, L"DownloadPath", file.DownloadPath));
        STEP_HR("Read Type", ReadChildNumber(trace, children, L"Type", &file.Type));
        STEP_HR("Read Size", ReadChildNumber(trace, children, L"Size", &file.Size));
        STEP_HR("Read URL", ReadChildField(trace, children, L"URL", file.URL));
        STEP_HR("Read Version", ReadChildField(trace, children, L"Version", file.Version));
        STEP_HR("Read ExecParam", ReadChildField(trace, children, L"ExecParam", file.ExecParam));
        STEP_HR("Read GUID", ReadChildField(trace, children, L"GUID", file.Guid));
        STEP_HR("Read NPPlugin", ReadChildField(trace, children, L"NPPlugin", file.NPPlugin));
        // A record joins the list only after every field has been read, so a failing entry adds
        // nothing.
        return AppendRecord(trace, *pList, file);
    });
}

HRESULT GetXMLRegistryNodeInfoList(IXMLDOMNode* pRegistryListNode, RegistryNodeList* pList)
{
    TraceHelper trace("GetXMLRegistryNodeInfoList");
    STEP_IF("Check parameter", pRegistryListNode == NULL || pList == NULL, E_INVALIDARG);
    // As with files, every child element is an entry; here every child value is kept as text, Type
    // included.
    return ForEachChildElement(trace, pRegistryListNode, [&](IXMLDOMNode* pEntry, LPCWSTR) -> HRESULT {
        std::vector<XMLAttributePair> pairs;
        STEP_HR("GetNamedNodeAttributes", GetNamedNodeAttributes(pEntry, &pairs));
        RegistryNode registry;
        STEP_HR("Copy id", CopyAttribute(trace, pairs, L"id", registry.id));
        STEP_HR("Copy name", CopyAttribute(trace, pairs, L"name", registry.name));
        ChildElements children;
        STEP_HR("Read children", children.Read(trace, pEntry));
        STEP_HR("Read Platform", ReadChildField(trace, children, L"Platform", registry.Platform));
        STEP_HR("Read Root", ReadChildField(trace, children, L"Root", registry.Root));
        STEP_HR("Read Key", ReadChildField(trace, children, L"Key", registry.Key));
        // The Name child is separate from the name attribute read above; the record keeps both, in
        // Name and name.
        STEP_HR("Read Name", ReadChildField(trace, children, L"Name", registry.Name));
        STEP_HR("Read Type", ReadChildField(trace, children, L"Type", registry.Type));
        STEP_HR("Read Data", ReadChildField(trace, children, L"Data", registry.Data));
        return AppendRecord(trace, *pList, registry);
    });
}

HRESULT GetXMLActionNodeInfoList(IXMLDOMNode* pItemNode, std::vector<ActionNode>* pList)
{
    TraceHelper trace("GetXMLActionNodeInfoList");
    STEP_IF("Check parameter", pItemNode == NULL || pList == NULL, E_INVALIDARG);
    return ForEachChildElement(trace, pItemNode, [&](IXMLDOMNode* pChild, LPCWSTR lpwName) -> HRESULT {
        // Unlike the child lookups, actions are picked by their whole name, so an "OldAction"
        // element is skipped rather than taken.
        if (_wcsicmp(lpwName, XML_NODENAME_ACTION) != 0) {
            return S_OK;
        }
        std::vector<XMLAttributePair> pairs;
        STEP_HR("GetNamedNodeAttributes", GetNamedNodeAttributes(pChild, &pairs));
        ActionNode action;
        // A type of Scan or Repair, in any letter case, maps to its constant, and any other value
        // to XML_ACTION_OTHER. A missing attribute leaves the type ActionNode starts with.
        if (const XMLAttributePair* pType = FindAttribute(pairs, L"type")) {
            if (_wcsicmp(pType->Value, L"Scan") == 0) {
                action.type = XML_ACTION_SCAN;
            } else if (_wcsicmp(pType->Value, L"Repair") == 0) {
                action.type = XML_ACTION_REPAIR;
            } else {
                action.type = XML_ACTION_OTHER;
            }
        }
        ChildElements children;
        STEP_HR("Read children", children.Read(trace, pChild));
        // Method is required; the file and registry lists are optional and may both be absent.
        STEP_HR("Read Method", ReadChildNumber(trace, children, L"Method", &action.Method));
        STEP_HR("Read FileList",
                ReadOptionalList(trace, children, L"FileList", &action.Files, GetXMLFileNodeInfoList));
        STEP_HR("Read RegistryList",
                ReadOptionalList(trace, children, L"RegistryList", &action.Registry, GetXMLRegistryNodeInfoList));
        return AppendRecord(trace, *pList, action);
    });
}

HRESULT GetXMLItemNodeInfoList(IXMLDOMNode* pComponentNode, std::vector<ItemNode>* pList)
{
    TraceHelper trace("GetXMLItemNodeInfoList");
    STEP_IF("Check parameter", pComponentNode == NULL || pList == NULL, E_INVALIDARG);
    return ForEachChildElement(trace, pComponentNode, [&](IXMLDOMNode* pChild, LPCWSTR lpwName) -> HRESULT {
        // Items also match on their whole name only, so other children of a component, such as its
        // tag, are passed over here.
        if (_wcsicmp(lpwName, XML_NODENAME_ITEM) != 0) {
            return S_OK;
        }
        std::vector<XMLAttributePair> pairs;
        STEP_HR("GetNamedNodeAttributes", GetNamedNodeAttributes(pChild, &pairs));
        ItemNode item;
        STEP_HR("Copy id", CopyAttribute(trace, pairs, L"id", item.id));
        // The tag and the actions come from the same element. An item without Action children gets
        // an empty list and still succeeds.
        STEP_HR("GetXMLTagNodeInfo", GetXMLTagNodeInfo(pChild, &item.tag));
        STEP_HR("GetXMLActionNodeInfoList", GetXMLActionNodeInfoList(pChild, &item.Actions));
        return AppendRecord(trace, *pList, item);
    });
}

HRESULT GetXMLComponentNodeInfoList(IXMLDOMNode* pComponentsNode, std::vector<ComponentNode>* pList)
{
    TraceHelper trace("GetXMLComponentNodeInfoList");
    STEP_IF("Check parameter", pComponentsNode == NULL || pList == NULL, E_INVALIDARG);
    // Every child element is a component, whatever its name.
    return ForEachChildElement(trace, pComponentsNode, [&](IXMLDOMNode* pChild, LPCWSTR) -> HRESULT {
        std::vector<XMLAttributePair> pairs;
        STEP_HR("GetNamedNodeAttributes", GetNamedNodeAttributes(pChild, &pairs));
        ComponentNode component;
        STEP_HR("Copy id", CopyAttribute(trace, pairs, L"id", component.id));
        // A component without a tag child fails the parse; its Item children are read after the
        // tag.
        STEP_HR("GetXMLTagNodeInfo", GetXMLTagNodeInfo(pChild, &component.tag));
        STEP_HR("GetXMLItemNodeInfoList", GetXMLItemNodeInfoList(pChild, &component.Items));
        return AppendRecord(trace, *pList, component);
    });
}

HRESULT GetXMLHeaderPropertyInfo(IXMLDOMDocument* pDocument, XMLHeaderInfo* pstHeader)
{
    TraceHelper trace("GetXMLHeaderPropertyInfo");
    STEP_IF("Check parameter", pDocument == NULL || pstHeader == NULL, E_INVALIDARG);
    ComPtr<IXMLDOMNode> head;
    // The first child must be the XML declaration, which the DOM exposes as a node named "xml"; a
    // document without a declaration is refused.
    const HRESULT hrChild = pDocument->get_firstChild(head.put());
    STEP_HR("get_firstChild", hrChild);
    STEP_IF("Head xml not found", !head, VARDEN_E_BAD_DOCUMENT);
    UniqueBstr name;
    STEP_HR("get_nodeName", head->get_nodeName(name.put()));
    LPCWSTR bstrNodeName = name ? name.get() : L"";
    STEP_IF("Head xml not found", _wcsicmp(bstrNodeName, XML_NODENAME_HEAD) != 0, VARDEN_E_BAD_DOCUMENT);
    std::vector<XMLAttributePair> pairs;
    STEP_HR("GetNamedNodeAttributes", GetNamedNodeAttributes(head.get(), &pairs));
    // The declaration's text is parsed by hand only when the DOM gives it no attributes.
    if (pairs.empty()) {
        UniqueBstr text;
        STEP_HR("get_text", head->get_text(text.put()));
        STEP_HR("ParseDeclarationText", ParseDeclarationText(trace, text ? text.get() : L"", pairs));
    }
    // An absent pseudo-attribute leaves its header field empty.
    STEP_HR("Copy version", CopyAttribute(trace, pairs, L"version", pstHeader->version));
    STEP_HR("Copy encoding", CopyAttribute(trace, pairs, L"encoding", pstHeader->encoding));
    STEP_HR("Copy standalone", CopyAttribute(trace, pairs, L"standalone", pstHeader->standalone));
    return S_OK;
}

HRESULT GetXMLConfigurationInfo(IXMLDOMNode* pRootNode, XMLProfileInfo* pstProfile)
{
    TraceHelper trace("GetXMLConfigurationInfo");
    STEP_IF("Check parameter", pRootNode == NULL || pstProfile == NULL, E_INVALIDARG);
    UniqueBstr name;
    STEP_HR("get_nodeName", pRootNode->get_nodeName(name.put()));
    LPCWSTR bstrNodeName = name ? name.get() : L"";
    // The root must be named Configuration exactly, ignoring case, unlike the substring rule used
    // for its children.
    STEP_IF("Check root name", _wcsicmp(bstrNodeName, XML_NODENAME_ROOT) != 0, VARDEN_E_BAD_DOCUMENT);

    std::vector<XMLAttributePair> pairs;
    STEP_HR("GetNamedNodeAttributes", GetNamedNodeAttributes(pRootNode, &pairs));
    STEP_HR("Copy name", CopyAttribute(trace, pairs, L"name", pstProfile->name));
    STEP_HR("Copy version", CopyAttribute(trace, pairs, L"version", pstProfile->version));

    ChildElements children;
    STEP_HR("Read children", children.Read(trace, pRootNode));
    IXMLDOMNode* pComponents = NULL;
    // Components is found by substring among the root's children, first in document order, which
    // is the element CheckSignedComponents ties to the signed span.
    STEP_HR("FindChildNode Components", children.Find(trace, L"Components", &pComponents));
    STEP_HR("GetXMLComponentNodeInfoList", GetXMLComponentNodeInfoList(pComponents, &pstProfile->Components));

    UniqueBstr signature;
    // Signature is required too; its text is kept as UTF-8 bytes.
    STEP_HR("Read Signature", ReadChildText(trace, children, L"Signature", signature));
    LPSTR lpSignature = NULL;
    DWORD cbSignature = 0;
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(signature ? signature.get() : L"", &lpSignature, &cbSignature));
    // This owns the converted buffer, so it is freed on every return below.
    UniqueBuffer<char> signatureUtf8(lpSignature);
    // A signature of exactly XML_SIGNATURE_BYTES bytes is accepted and fills the field;
    // SignatureLength, not a terminator, marks where it ends.
    STEP_IF("Check length of Signature", cbSignature > XML_SIGNATURE_BYTES, VARDEN_E_BAD_DOCUMENT);
    memcpy(pstProfile->Signature, signatureUtf8.get(), cbSignature);
    pstProfile->SignatureLength = cbSignature;

    // ClientMinVersion is read last and is required; if it fails, the components already filled
    // stay in the profile.
    STEP_HR("Read ClientMinVersion", ReadChildField(trace, children, L"ClientMinVersion", pstProfile->ClientMinVersion));
    return S_OK;
}

HRESULT ParseXMLProfileInformation(const BYTE* pbData, DWORD cbData, XMLProfileInfo* pstProfile)
{
    TraceHelper trace("ParseXMLProfileInformation");
    // The text is cleared before anything can fail, so GetTemplateParseProblem never returns a
    // message from an earlier parse on this thread.
    t_parseProblem.clear();
    STEP_IF("Check parameter", pbData == NULL || cbData == 0 || pstProfile == NULL, E_INVALIDARG);
    *pstProfile = XMLProfileInfo();
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadXMLDom", LoadXMLDom(pbData, cbData, document.put()));
    ComPtr<IXMLDOMNode> root;
    // The root is the document's last child, so a comment or processing instruction after the root
    // element makes the root-name check in GetXMLConfigurationInfo fail.
    STEP_HR("GetXMLRootNode", GetXMLRootNode(document.get(), root.put()));
    // The header is read before the configuration, so a failure here leaves Components empty.
    STEP_HR("GetXMLHeaderPropertyInfo", GetXMLHeaderPropertyInfo(document.get(), &pstProfile->Header));
    STEP_HR("GetXMLConfigurationInfo", GetXMLConfigurationInfo(root.get(), pstProfile));
    return S_OK;
}

std::wstring GetTemplateParseProblem()
{
    // Returns a copy of this thread's text. It is set only for a missing required element or a
    // child text too long for its field, so other failures leave it empty.
    return t_parseProblem;
}

// ---- Release ----------------------------------------------------------------

HRESULT ReleaseXMLActionInfoNode(ActionNode* pstAction)
{
    TraceHelper trace("ReleaseXMLActionInfoNode");
    STEP_IF("Check parameter", pstAction == NULL, E_INVALIDARG);
    // Swapping with an empty vector frees the storage itself, which clear would keep.
    FileNodeList().swap(pstAction->Files);
    RegistryNodeList().swap(pstAction->Registry);
    return S_OK;
}

HRESULT ReleaseXMLItemInfoNode(ItemNode* pstItem)
{
    TraceHelper trace("ReleaseXMLItemInfoNode");
    STEP_IF("Check parameter", pstItem == NULL, E_INVALIDARG);
    // Each nested level is emptied before its own vector is freed. The callees' null check cannot
    // trigger for these elements, so their results are not examined.
    for (ActionNode& action : pstItem->Actions) {
        ReleaseXMLActionInfoNode(&action);
    }
    std::vector<ActionNode>().swap(pstItem->Actions);
    return S_OK;
}

HRESULT ReleaseXMLComponentInfoNode(ComponentNode* pstComponent)
{
    TraceHelper trace("ReleaseXMLComponentInfoNode");
    STEP_IF("Check parameter", pstComponent == NULL, E_INVALIDARG);
    for (ItemNode& item : pstComponent->Items) {
        ReleaseXMLItemInfoNode(&item);
    }
    std::vector<ItemNode>().swap(pstComponent->Items);
    return S_OK;
}

HRESULT DestroyXMLProfileInfo(XMLProfileInfo* pstProfile)
{
    TraceHelper trace("DestroyXMLProfileInfo");
    STEP_IF("Check parameter", pstProfile == NULL, E_INVALIDARG);
    // Only the component tree is freed; header, name, version and signature fields keep their
    // values. A second call, or one after a failed parse, finds an empty or partial list and
    // succeeds.
    for (ComponentNode& component : pstProfile->Components) {
        ReleaseXMLComponentInfoNode(&component);
    }
    std::vector<ComponentNode>().swap(pstProfile->Components);
    return S_OK;
}

// ---- Lookups ----------------------------------------------------------------

ComponentNode* FindSpecifiedComponentNode(XMLProfileInfo* pstProfile, LPCWSTR lpwComponentId)
{
    TraceHelper trace("FindSpecifiedComponentNode");
    // A null argument is logged as a failure and gives null; an id that matches no component gives
    // null without a log line.
    if (lpwComponentId == NULL) {
        LOG_STEP_FAILURE("Check parameter", "lpwComponentID == NULL", E_INVALIDARG);
        return NULL;
    }
    if (pstProfile == NULL) {
        LOG_STEP_FAILURE("Check parameter", "pstProfile == NULL", E_INVALIDARG);
        return NULL;
    }
    // The first component whose id matches, ignoring case, is returned. The pointer points into
    // the vector and stays valid until the profile is destroyed or parsed again.
    for (ComponentNode& component : pstProfile->Components) {
        if (_wcsicmp(component.id, lpwComponentId) == 0) {
            return &component;
        }
    }
    return NULL;
}

ActionNode* FindSpecifiedActionNode(ItemNode* pstItem, DWORD dwActionType)
{
    TraceHelper trace("FindSpecifiedActionNode");
    if (pstItem == NULL) {
        LOG_STEP_FAILURE("Check parameter", "pstItem == NULL", E_INVALIDARG);
        return NULL;
    }
    for (ActionNode& action : pstItem->Actions) {
        // Types compare exactly. Every unrecognised type attribute became XML_ACTION_OTHER, so
        // asking for that value returns the first of them.
        if (action.type == dwActionType) {
            return &action;
        }
    }
    return NULL;
}

FileNodeList* FindFileListHeadFromItemNode(ItemNode* pstItem, DWORD dwActionType)
{
    TraceHelper trace("FindFileListHeadFromItemNode");
    ActionNode* pstAction = FindSpecifiedActionNode(pstItem, dwActionType);
    // A missing action and an action with an empty file list both give null, so the caller cannot
    // tell them apart.
    if (pstAction == NULL || pstAction->Files.empty()) {
        return NULL;
    }
    return &pstAction->Files;
}

RegistryNodeList* FindRegistryListHeadFromItemNode(ItemNode* pstItem, DWORD dwActionType)
{
    TraceHelper trace("FindRegistryListHeadFromItemNode");
    ActionNode* pstAction = FindSpecifiedActionNode(pstItem, dwActionType);
    // As for files: null both for no such action and for an empty registry list.
    if (pstAction == NULL || pstAction->Registry.empty()) {
        return NULL;
    }
    return &pstAction->Registry;
}

FileNode* FindSpecifiedFileNode(FileNodeList* pFileList, LPCWSTR lpwFileName)
{
    TraceHelper trace("FindSpecifiedFileNode");
    if (pFileList == NULL || lpwFileName == NULL) {
        LOG_STEP_FAILURE("Check parameter", "pFileList == NULL || lpwFileName == NULL", E_INVALIDARG);
        return NULL;
    }
    for (FileNode& file : *pFileList) {
        // File names are compared whole, ignoring case; among duplicate names the first wins.
        if (_wcsicmp(file.FileName, lpwFileName) == 0) {
            return &file;
        }
    }
    return NULL;
}

BOOL IsX86PlatformFile(const FileNode* pstFile)
{
    TraceHelper trace("IsX86PlatformFile");
    // Only a Platform of X86, in any letter case, counts; a null record, an empty Platform or any
    // other value gives FALSE.
    return pstFile != NULL && _wcsicmp(pstFile->Platform, L"X86") == 0;
}

BOOL IsX86PlatformRegistry(const RegistryNode* pstRegistry)
{
    TraceHelper trace("IsX86PlatformRegistry");
    // The same rule for registry records.
    return pstRegistry != NULL && _wcsicmp(pstRegistry->Platform, L"X86") == 0;
}
