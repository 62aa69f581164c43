// The CA's certificate chain: checking that the chain bundle is installed in
// the current user's stores, and installing it from the chain document.
#include "Certificate.h"

#include "Registry.h"
#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "platform/Memory.h"
#include "platform/Step.h"

#include <cwctype>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The registry value under each entry key that WriteCertificatetoRegistry fills with the decoded
// certificate.
constexpr wchar_t kBlobValueName[] = L"BLOB";

// The text of a node as UTF-8, ready for Base64DecodeEx.
HRESULT GetNodeTextUtf8(IXMLDOMNode* pNode, std::string& text)
{
    TraceHelper trace("GetNodeTextUtf8");
    LPWSTR lpwText = NULL;
    STEP_HR("GetNodeValue", GetNodeValue(pNode, &lpwText));
    // The node text is owned from here, so it is freed when the conversion fails as well.
    UniqueBuffer<WCHAR> owned(lpwText);
    // Base64DecodeEx reads narrow characters, so the UTF-16 node text is converted first. Base64
    // text is ASCII, so each character becomes one byte.
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(owned.get(), wcslen(owned.get()), text));
    return S_OK;
}

HRESULT DecodeBase64Text(const std::wstring& text, std::vector<BYTE>& data)
{
    TraceHelper trace("DecodeBase64Text");
    std::string utf8;
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(text.c_str(), text.size(), utf8));
    STEP_HR("Base64DecodeEx", Base64DecodeEx(utf8.data(), utf8.size(), data));
    // Content that decodes to zero bytes, such as an empty Content element, is rejected, so an
    // empty BLOB is never written.
    STEP_IF("Check data", data.empty(), E_INVALIDARG);
    return S_OK;
}

// The element children of a node, in document order.
HRESULT GetChildElements(IXMLDOMNode* pNode, std::vector<ComPtr<IXMLDOMNode>>& children)
{
    TraceHelper trace("GetChildElements");
    ComPtr<IXMLDOMNodeList> list;
    // get_childNodes must return exactly S_OK. S_FALSE or a null list count as a DOM error too.
    STEP_IF("get_childNodes", pNode->get_childNodes(list.put()) != S_OK || !list, VARDEN_E_DOM);
    long cNodes = 0;
    STEP_IF("get_length", FAILED(list->get_length(&cNodes)), VARDEN_E_DOM);
    // Children are appended without clearing, so callers pass an empty vector.
    for (long i = 0; i < cNodes; ++i) {
        ComPtr<IXMLDOMNode> child;
        STEP_IF("get_item", list->get_item(i, child.put()) != S_OK || !child, VARDEN_E_DOM);
        DOMNodeType type = NODE_INVALID;
        STEP_IF("get_nodeType", FAILED(child->get_nodeType(&type)), VARDEN_E_DOM);
        // Only element nodes are kept. Whitespace text and comments between elements therefore
        // neither count nor shift the positions that GetRegisteredCertificateInfoNode relies on.
        if (type == NODE_ELEMENT) {
            children.push_back(std::move(child));
        }
    }
    return S_OK;
}

bool NodeNameIs(IXMLDOMNode* pNode, LPCWSTR lpwName)
{
    UniqueBstr name;
    // A name that cannot be read counts as a mismatch. Otherwise the comparison is exact and
    // case-sensitive, with any prefix included.
    if (FAILED(pNode->get_nodeName(name.put())) || !name) {
        return false;
    }
    return wcscmp(name.get(), lpwName) == 0;
}

HRESULT LoadDocumentFromBlob(const BYTE* pbText, DWORD cbText, IXMLDOMDocument** ppDocument)
{
    TraceHelper trace("LoadDocumentFromBlob");
    // The blob is checked before loading, so an empty one fails with E_INVALIDARG rather than a
    // parser error.
    STEP_IF("Check parameter", pbText == NULL || cbText == 0, E_INVALIDARG);
    STEP_HR("LoadXMLDom", LoadXMLDom(pbText, cbText, ppDocument));
    return S_OK;
}

bool IsThumbprint(LPCWSTR lpwText)
{
    size_t cch = 0;
    // The loop stops at the first character that is not a hex digit. For example, 40 hex digits
    // pass; 39 digits, or 40 characters with a space among them, fail. An empty string fails
    // because 0 is not 40.
    for (; lpwText[cch] != L'\0'; ++cch) {
        if (!iswxdigit(lpwText[cch])) {
            return false;
        }
    }
    return cch == 40;
}

REGSAM ThirtyTwoBitView()
{
    // KEY_WOW64_32KEY selects the 32-bit registry view. 32-bit Windows has only one view, so no
    // flag is added there.
    return IsWindows64Bit() ? KEY_WOW64_32KEY : 0;
}

HRESULT OpenCurrentUserStore(LPCWSTR lpwName, DWORD dwExtraFlags, HCERTSTORE* phStore)
{
    *phStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER | dwExtraFlags,
                             lpwName);
    return *phStore != NULL ? S_OK : LastErrorResult();
}

}  // namespace

// ---- The document ------------------------------------------------------------------

HRESULT LoadCertChainDocument(IXMLDOMDocument** ppDocument)
{
    TraceHelper trace("LoadCertChainDocument");
    STEP_IF("Check parameter", ppDocument == NULL, E_INVALIDARG);
    *ppDocument = NULL;
    // A null module handle searches the executable that started the process, not the module this
    // code is linked into.
    const HRSRC hResource =
        FindResourceW(NULL, MAKEINTRESOURCEW(CERTIFICATE_CHAIN_RESOURCE_ID), CERTIFICATE_CHAIN_RESOURCE_TYPE);
    STEP_IF("LoadModuleResource", hResource == NULL, LastErrorResult());
    const HGLOBAL hData = LoadResource(NULL, hResource);
    STEP_IF("LoadResource", hData == NULL, LastErrorResult());
    // Resource memory belongs to the module and stays mapped, so nothing here frees it.
    const auto* pbXml = static_cast<const BYTE*>(LockResource(hData));
    const DWORD cbXml = SizeofResource(NULL, hResource);
    // A resource that locks but has zero size is treated as having no data.
    STEP_IF("LockResource", pbXml == NULL || cbXml == 0, HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND));
    STEP_HR("LoadXMLDom", LoadXMLDom(pbXml, cbXml, ppDocument));
    return S_OK;
}

HRESULT GetP7ContentfromXMLDOMDoc(IXMLDOMDocument* pDocument, std::vector<BYTE>& bundle)
{
    TraceHelper trace("GetP7ContentfromXMLDOMDoc");
    STEP_IF("Check parameter", pDocument == NULL, E_INVALIDARG);
    // The vector is cleared first so that no earlier contents survive a failure.
    bundle.clear();
    ComPtr<IXMLDOMNode> root;
    STEP_HR("GetXMLRootNode", GetXMLRootNode(pDocument, root.put()));
    ComPtr<IXMLDOMNode> p7b;
    STEP_HR("FindChildNode(CERTIFICATE_P7B_CONTENT)", FindChildNode(root.get(), CERTIFICATE_P7B_CONTENT, p7b.put()));
    std::string base64;
    STEP_HR("GetNodeTextUtf8", GetNodeTextUtf8(p7b.get(), base64));
    // An empty P7bContent is not rejected here. CheckCertificateChainIntegrity then fails on the
    // zero-size bundle with E_INVALIDARG.
    STEP_HR("Base64DecodeEx", Base64DecodeEx(base64.data(), base64.size(), bundle));
    return S_OK;
}

HRESULT CheckCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument)
{
    TraceHelper trace("CheckCertChainfromXMLDOMDoc");
    STEP_IF("Check parameter", pDocument == NULL, E_INVALIDARG);
    std::vector<BYTE> bundle;
    STEP_HR("GetP7ContentfromXMLDOMDoc", GetP7ContentfromXMLDOMDoc(pDocument, bundle));
    STEP_HR("CheckCertificateChainIntegrity",
            CheckCertificateChainIntegrity(bundle.data(), static_cast<DWORD>(bundle.size())));
    return S_OK;
}

HRESULT CheckCertChainfromBlobData(const BYTE* pbText, DWORD cbText)
{
    TraceHelper trace("CheckCertChainfromBlobData");
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadXMLDom", LoadDocumentFromBlob(pbText, cbText, document.put()));
    STEP_HR("CheckCertChainfromXMLDOMDoc", CheckCertChainfromXMLDOMDoc(document.get()));
    return S_OK;
}

HRESULT CheckCertChain()
{
    TraceHelper trace("CheckCertChain");
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadCertChainDocument", LoadCertChainDocument(document.put()));
    STEP_HR("CheckCertChainfromXMLDOMDoc", CheckCertChainfromXMLDOMDoc(document.get()));
    return S_OK;
}

HRESULT GetRegisteredCertificateInfoNode(IXMLDOMNode* pCertificateNode, std::wstring& importPath,
                                         std::wstring& entryPoint, std::wstring& content)
{
    TraceHelper trace("GetRegisteredCertificateInfoNode");
    STEP_IF("Check parameter", pCertificateNode == NULL, E_INVALIDARG);
    std::vector<ComPtr<IXMLDOMNode>> children;
    STEP_HR("GetChildElements", GetChildElements(pCertificateNode, children));
    // The count must be exactly three. For example, ImportPath, EntryPoint and Content followed by
    // a fourth element gives VARDEN_E_DOM even though the first three are right.
    STEP_IF("the number of RegeditInfo Child Node is error!", children.size() != 3, VARDEN_E_DOM);
    const wchar_t* const names[3] = {L"ImportPath", L"EntryPoint", L"Content"};
    std::wstring* const values[3] = {&importPath, &entryPoint, &content};
    for (size_t i = 0; i < 3; ++i) {
        STEP_IF("Check child name", !NodeNameIs(children[i].get(), names[i]), VARDEN_E_DOM);
        LPWSTR lpwText = NULL;
        STEP_HR("GetNodeValue", GetNodeValue(children[i].get(), &lpwText));
        UniqueBuffer<WCHAR> text(lpwText);
        // Each value is copied into its output string and the buffer is freed at the end of the
        // iteration. A failure part-way through leaves the earlier outputs filled.
        values[i]->assign(text.get());
    }
    LogValue(trace.Name(), "ImportPath", importPath.c_str());
    LogValue(trace.Name(), "EntryPoint", entryPoint.c_str());
    return S_OK;
}

HRESULT WriteCertificatetoRegistry(LPCWSTR lpwImportPath, LPCWSTR lpwEntryPoint, LPCWSTR lpwContent)
{
    TraceHelper trace("WriteCertificatetoRegistry");
    // An empty ImportPath is refused because RegOpenKeyEx with an empty subkey would open
    // HKEY_LOCAL_MACHINE itself. An empty EntryPoint fails the thumbprint test on the next line.
    STEP_IF("Check parameter", lpwImportPath == NULL || lpwImportPath[0] == L'\0' || lpwEntryPoint == NULL ||
                                   lpwContent == NULL,
            E_INVALIDARG);
    STEP_IF("Check EntryPoint", !IsThumbprint(lpwEntryPoint), E_INVALIDARG);
    std::vector<BYTE> blob;
    STEP_HR("Base64DecodeEx", DecodeBase64Text(lpwContent, blob));

    UniqueHKey pathKey;
    // The import path is only opened, never created. A path missing from the registry therefore
    // fails with its Win32 error before anything is written.
    STEP_WIN32("RegOpenKeyEx FAILED.",
               RegOpenKeyExW(HKEY_LOCAL_MACHINE, lpwImportPath, 0, KEY_ALL_ACCESS | ThirtyTwoBitView(), pathKey.put()));
    UniqueHKey entryKey;
    // RegCreateKeyEx opens the entry key when it already exists, and RegSetValueEx replaces an
    // existing BLOB. This is what lets a repair run again.
    STEP_WIN32("RegCreateKeyEx FAILED.", RegCreateKeyExW(pathKey.get(), lpwEntryPoint, 0, NULL, 0,
                                                         KEY_ALL_ACCESS | ThirtyTwoBitView(), NULL, entryKey.put(),
                                                         NULL));
    STEP_WIN32("RegSetValueEx FAILED.", RegSetValueExW(entryKey.get(), kBlobValueName, 0, REG_BINARY, blob.data(),
                                                       static_cast<DWORD>(blob.size())));
    return S_OK;
}

HRESULT ParseCertificateNode(IXMLDOMNode* pCertificateNode)
{
    TraceHelper trace("ParseCertificateNode");
    STEP_IF("Check parameter", pCertificateNode == NULL, E_INVALIDARG);
    std::wstring importPath, entryPoint, content;
    STEP_HR("GetRegisteredCertificateInfoNode",
            GetRegisteredCertificateInfoNode(pCertificateNode, importPath, entryPoint, content));
    STEP_HR("RegWriteBinaryValue",
            WriteCertificatetoRegistry(importPath.c_str(), entryPoint.c_str(), content.c_str()));
    return S_OK;
}

HRESULT ParseRootCACertificateNode(IXMLDOMNode* pRootCANode)
{
    TraceHelper trace("ParseRootCACertificateNode");
    STEP_IF("Check parameter", pRootCANode == NULL, E_INVALIDARG);
    std::vector<ComPtr<IXMLDOMNode>> children;
    STEP_HR("GetChildElements", GetChildElements(pRootCANode, children));
    for (const ComPtr<IXMLDOMNode>& child : children) {
        // Other element children are skipped. The first Certificate that fails stops the walk, and
        // entries written before it stay in the registry.
        if (NodeNameIs(child.get(), L"Certificate")) {
            STEP_HR("ParseCertificateNode", ParseCertificateNode(child.get()));
        }
    }
    return S_OK;
}

HRESULT ParseP7bContentNode(IXMLDOMNode* pP7bNode)
{
    TraceHelper trace("ParseP7bContentNode");
    STEP_IF("Check parameter", pP7bNode == NULL, E_INVALIDARG);
    std::string base64;
    STEP_HR("GetNodeTextUtf8", GetNodeTextUtf8(pP7bNode, base64));
    std::vector<BYTE> bundle;
    // Unlike the check path, a zero-length decode reaches ImportP7bCertificatestoStore and fails
    // there with E_INVALIDARG.
    STEP_HR("Base64DecodeEx", Base64DecodeEx(base64.data(), base64.size(), bundle));
    UniqueCertStore store;
    STEP_HR("ImportP7bCertificatestoStore",
            ImportP7bCertificatestoStore(bundle.data(), static_cast<DWORD>(bundle.size()), store.put()));
    // Self-signed certificates are not added here; the roots come from the registry entries
    // written before.
    STEP_HR("AddCACertficatetoStore", AddCACertficatetoStore(store.get()));
    return S_OK;
}

HRESULT ImportCertChainfromXMLDOMDoc(IXMLDOMDocument* pDocument)
{
    TraceHelper trace("ImportCertChainfromXMLDOMDoc");
    STEP_IF("Check parameter", pDocument == NULL, E_INVALIDARG);
    ComPtr<IXMLDOMNode> root;
    STEP_HR("GetXMLRootNode", GetXMLRootNode(pDocument, root.put()));
    ComPtr<IXMLDOMNode> rootCA;
    // Roots are written before the bundle is read. A failure in the RootCACertificate walk returns
    // before any intermediate is added, while a failure in the bundle leaves the roots already
    // written.
    STEP_HR("FindChildNode(CERTIFICATE_ROOT_CA)", FindChildNode(root.get(), CERTIFICATE_ROOT_CA, rootCA.put()));
    STEP_HR("ParseRootCACertificateNode", ParseRootCACertificateNode(rootCA.get()));
    ComPtr<IXMLDOMNode> p7b;
    STEP_HR("FindChildNode(CERTIFICATE_P7B_CONTENT)", FindChildNode(root.get(), CERTIFICATE_P7B_CONTENT, p7b.put()));
    STEP_HR("ParseP7bContentNode", ParseP7bContentNode(p7b.get()));
    return S_OK;
}

HRESULT ImportCertificateChainfromBlobData(const BYTE* pbText, DWORD cbText)
{
    TraceHelper trace("ImportCertificateChainfromBlobData");
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadXMLDom", LoadDocumentFromBlob(pbText, cbText, document.put()));
    STEP_HR("ImportCertChainfromXMLDOMDoc", ImportCertChainfromXMLDOMDoc(document.get()));
    return S_OK;
}

HRESULT RepairCertChain()
{
    TraceHelper trace("RepairCertChain");
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadCertChainDocument", LoadCertChainDocument(document.put()));
    STEP_HR("ImportCertChainfromXMLDOMDoc", ImportCertChainfromXMLDOMDoc(document.get()));
    return S_OK;
}

// ---- The bundle ---------------------------------------------------------------------

bool IsSelfSignedCertificate(PCCERT_CONTEXT pCertificate)
{
    const CERT_NAME_BLOB& issuer = pCertificate->pCertInfo->Issuer;
    const CERT_NAME_BLOB& subject = pCertificate->pCertInfo->Subject;
    // Only the encoded names are compared, with the length checked first so that memcmp stays
    // inside both blobs. No signature is verified.
    return issuer.cbData == subject.cbData && memcmp(issuer.pbData, subject.pbData, issuer.cbData) == 0;
}

HRESULT ImportP7bCertificatestoStore(const BYTE* pbData, DWORD cbData, HCERTSTORE* phStore)
{
    TraceHelper trace("ImportP7bCertificatestoStore");
    STEP_IF("Check parameter", phStore == NULL, E_INVALIDARG);
    *phStore = NULL;
    STEP_IF("pCertData == NULL||dwCertDataSize <=0", pbData == NULL || cbData == 0, E_INVALIDARG);
    // The const_cast is there only because CRYPT_DATA_BLOB holds a non-const pointer.
    CRYPT_DATA_BLOB blob = {cbData, const_cast<BYTE*>(pbData)};
    // CERT_STORE_PROV_PKCS7 builds an in-memory store from the message's certificates. The caller
    // owns the handle and must close it.
    const HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &blob);
    STEP_IF("hCertStore == NULL", hStore == NULL, LastErrorResult());
    *phStore = hStore;
    return S_OK;
}

HRESULT CertificatesisExistinStore(HCERTSTORE hStore, PCCERT_CONTEXT pCertificate)
{
    TraceHelper trace("CertificatesisExistinStore");
    STEP_IF("Check parameter", hStore == NULL || pCertificate == NULL, E_INVALIDARG);
    // CERT_FIND_EXISTING asks for an exact match of pCertificate, not merely one with the same
    // subject. The found context is freed when found goes out of scope.
    UniqueCertContext found(CertFindCertificateInStore(hStore, kEncoding, 0, CERT_FIND_EXISTING, pCertificate, NULL));
    STEP_IF("CertFindCertificateInStore.", !found, CRYPT_E_NOT_FOUND);
    return S_OK;
}

HRESULT CheckCertificateChainIntegrity(const BYTE* pbData, DWORD cbData)
{
    TraceHelper trace("CheckCertificateChainIntegrity");
    UniqueCertStore bundle;
    STEP_HR("ImportP7bCertificatestoStore", ImportP7bCertificatestoStore(pbData, cbData, bundle.put()));
    UniqueCertStore rootStore;
    UniqueCertStore caStore;
    DWORD cCertificates = 0;
    PCCERT_CONTEXT pCertificate = NULL;
    // Each enumeration call frees the context passed in. Only a context still held when leaving
    // early needs CertFreeCertificateContext, as on the two failure returns below.
    while ((pCertificate = CertEnumCertificatesInStore(bundle.get(), pCertificate)) != NULL) {
        ++cCertificates;
        const bool bSelfSigned = IsSelfSignedCertificate(pCertificate);
        UniqueCertStore& store = bSelfSigned ? rootStore : caStore;
        // Each system store is opened once, read-only, and only when the first certificate that
        // needs it appears. A bundle of intermediates alone never opens Root.
        if (!store) {
            const HRESULT hrOpen =
                OpenCurrentUserStore(bSelfSigned ? L"Root" : L"CA", CERT_STORE_READONLY_FLAG, store.put());
            if (FAILED(hrOpen)) {
                CertFreeCertificateContext(pCertificate);
                return LOG_STEP_FAILURE("CertOpenStore", "hSystemStore == NULL", hrOpen);
            }
        }
        const HRESULT hrFind = CertificatesisExistinStore(store.get(), pCertificate);
        // The first missing certificate ends the check and the rest are not examined. Its common
        // name is logged when it can be read.
        if (hrFind != S_OK) {
            LPWSTR lpwName = NULL;
            if (SUCCEEDED(GetCertificateCN(pCertificate, &lpwName))) {
                LogValue(trace.Name(), "Missing", lpwName);
                FreeBuffer(lpwName);
            }
            CertFreeCertificateContext(pCertificate);
            return LOG_STEP_FAILURE("CertificatesisExistinStore", "hResult != S_OK", hrFind);
        }
    }
    // A bundle that parses but holds no certificate would otherwise pass, so it gives
    // CRYPT_E_NOT_FOUND.
    STEP_IF("Check bundle", cCertificates == 0, CRYPT_E_NOT_FOUND);
    return S_OK;
}

HRESULT AddCACertficatetoStore(HCERTSTORE hBundle)
{
    TraceHelper trace("AddCACertficatetoStore");
    STEP_IF("Check parameter", hBundle == NULL, E_INVALIDARG);
    UniqueCertStore caStore;
    // The store is opened without the read-only flag because certificates are added to it.
    STEP_HR("hSystemStore == NULL", OpenCurrentUserStore(L"CA", 0, caStore.put()));
    PCCERT_CONTEXT pCertificate = NULL;
    while ((pCertificate = CertEnumCertificatesInStore(hBundle, pCertificate)) != NULL) {
        if (IsSelfSignedCertificate(pCertificate)) {
            continue;
        }
        // CERT_STORE_ADD_NEW fails with CRYPT_E_EXISTS when a matching certificate is already
        // present, and that case counts as success. Any other error frees the enumerated context
        // and stops, keeping the certificates added so far.
        if (!CertAddCertificateContextToStore(caStore.get(), pCertificate, CERT_STORE_ADD_NEW, NULL)) {
            const HRESULT hrAdd = LastErrorResult();
            if (hrAdd != CRYPT_E_EXISTS) {
                CertFreeCertificateContext(pCertificate);
                return LOG_STEP_FAILURE("CertAddCertificateContextToStore", "bResult == FALSE", hrAdd);
            }
            LOG_STEP("CertAddCertificateContextToStore (already in the store)");
        } else {
            LOG_STEP("CertAddCertificateContextToStore");
        }
    }
    return S_OK;
}

HRESULT GetCertificateChainInfo(const BYTE* pbData, DWORD cbData, std::vector<std::wstring>& roots,
                                std::vector<std::wstring>& intermediates)
{
    TraceHelper trace("GetCertificateChainInfo");
    // Both lists are cleared up front, so a failing name leaves them holding the subjects gathered
    // before it.
    roots.clear();
    intermediates.clear();
    UniqueCertStore bundle;
    STEP_HR("ImportP7bCertificatestoStore", ImportP7bCertificatestoStore(pbData, cbData, bundle.put()));
    PCCERT_CONTEXT pCertificate = NULL;
    while ((pCertificate = CertEnumCertificatesInStore(bundle.get(), pCertificate)) != NULL) {
        std::wstring subject;
        const HRESULT hrName = GetCertificateNameText(pCertificate, false, subject);
        if (FAILED(hrName)) {
            CertFreeCertificateContext(pCertificate);
            return LOG_STEP_FAILURE("GetCertificateNameText", "FAILED(hResult)", hrName);
        }
        (IsSelfSignedCertificate(pCertificate) ? roots : intermediates).push_back(std::move(subject));
    }
    return S_OK;
}
