#include "TemplateDownload.h"

#include "TemplateTrust.h"
#include "XMLParsing.h"
#include "core/Download.h"
#include "core/Misc.h"
#include "core/NetUrl.h"
#include "core/StagedFile.h"
#include "platform/Step.h"

#include <string>

namespace {

void ToSlashes(LPWSTR lpwText)
{
    for (; *lpwText != L'\0'; ++lpwText) {
        if (*lpwText == L'\\') {
            *lpwText = L'/';
        }
    }
}

// The same checks as the scan's read of the local template; nothing of the
// profile is kept.
HRESULT VerifyDownloadedTemplate(LPCWSTR lpwPath)
{
    XMLProfileInfo profile;
    const HRESULT hr = ReadXmlTemplateFile(lpwPath, &profile);
    DestroyXMLProfileInfo(&profile);
    return hr;
}

}  // namespace

HRESULT DownloadXmlTemplate(LPCWSTR lpwBaseUrl)
{
    TraceHelper trace("DownloadXmlTemplate");
    STEP_IF("Check parameter", lpwBaseUrl == NULL || lpwBaseUrl[0] == L'\0', E_INVALIDARG);
    STEP_HR("CheckHttpsServerUrl", CheckHttpsServerUrl(lpwBaseUrl));

    wchar_t wszUrl[MAX_PATH] = {};
    STEP_HR("CombineFileURL", CombineFileURL(lpwBaseUrl, XML_TEMPLATE_RELATIVE_PATH, wszUrl));
    ToSlashes(wszUrl);

    wchar_t wszFinal[MAX_PATH] = {};
    STEP_HR("CombineFilePath (final)", CombineFilePath(XML_TEMPLATE_RELATIVE_PATH, wszFinal, FALSE));
    wchar_t wszNear[MAX_PATH] = {};
    STEP_HR("CombineFilePath (temporary)", CombineFilePath(XML_TEMPLATE_TEMPORARY_NAME, wszNear, FALSE));
    std::wstring temporaryPath;
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(wszNear, L".tmp", temporaryPath));
    LogValue(trace.Name(), "URL", wszUrl);

    STEP_HR("CreateDirectories (temporary)", CreateDirectories(temporaryPath.c_str(), TRUE));
    TemporaryFile download(temporaryPath);
    STEP_HR("DownloadFile", DownloadUrlToFile(wszUrl, download.Path(), DOWNLOAD_DEFAULT_TIMEOUT,
                                              MAX_XML_TEMPLATE_FILE_SIZE, NULL, NULL));
    // A template that does not verify never takes the place of the one we have.
    STEP_HR("Verify downloaded template", VerifyDownloadedTemplate(download.Path()));

    STEP_HR("CreateDirectories (final)", CreateDirectories(wszFinal, TRUE));
    // One rename, written through, replaces the old copy: either it or the
    // new one is there, also after a crash.
    STEP_HR("CommitStagedFile", CommitStagedFile(download.Path(), wszFinal));
    download.Keep();
    return S_OK;
}
