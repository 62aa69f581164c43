// Fetching the configuration template from the download server into
// "xml\XMLTemplate.xml". A template replaces the local copy only after it has
// been read, unscrambled, verified and parsed exactly as the scan reads it,
// so a failed or forged download always leaves the previous template.
#pragma once

#include <windows.h>

// The template's path on the server, relative to the download server's URL,
// is its local path below the program's directory (XML_TEMPLATE_RELATIVE_PATH
// of TemplateTrust.h). The download lands beside the program first, under
// this name made unique to the call ("XMLTemplate.xml.{GUID}.tmp").
constexpr wchar_t XML_TEMPLATE_TEMPORARY_NAME[] = L"XMLTemplate.xml";

// Fetches "<lpwBaseUrl>/xml/XMLTemplate.xml" into a temporary file in the
// program's directory (never more than MAX_XML_TEMPLATE_FILE_SIZE bytes),
// verifies it (ReadXmlTemplateFile), and moves it over "xml\XMLTemplate.xml"
// (attributes of an existing copy cleared first). Returns 0 or the first
// failing step's code: 0x80070057 for a null or empty URL, the download's
// code (0x800700DF for a body above the size limit; 0x80072EE6 before any
// request when the URL is not https), the verification's code
// (a bad signature, an untrusted signer, a malformed template). On any
// failure the temporary file is deleted and the local template is untouched.
// The calling thread must have COM initialised (the verification parses).
HRESULT DownloadXmlTemplate(LPCWSTR lpwBaseUrl);
