// The URL security zones: urlmon's zone manager and security manager, with
// the zone registry keys standing in for the methods that a urlmon does not
// implement.
//
// The Set/Get functions below call the COM method first. Only when it
// answers E_NOTIMPL (Wine's urlmon does so for SetZoneActionPolicy,
// SetZoneMapping and GetZoneMappings) do they read or write the registry
// layout that urlmon itself keeps and reads back (GetZoneActionPolicy,
// MapUrlToZone), under "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings" of the chosen root:
//   Zones\<zone>            one DWORD per URL action, named "%X" ("1200")
//   ZoneMap\Domains\<domain>[\<rest of the host>]
//                           one DWORD per scheme ("https"), the zone; the
//                           domain key is the host's last two labels
//                           ("varden.test"), the rest its subkey ("ebank")
//   ZoneMap\Ranges\Range<n> ":Range" the address, one DWORD per scheme
// Every other answer of the COM method, success or failure, is returned as
// it is.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <urlmon.h>

#include <string>
#include <vector>

// {7B8A2D95-0AC9-11D1-896C-00C04FB6BFC4}
inline constexpr GUID kClsidInternetZoneManager = {
    0x7B8A2D95, 0x0AC9, 0x11D1, {0x89, 0x6C, 0x00, 0xC0, 0x4F, 0xB6, 0xBF, 0xC4}};
// {79EAC9EF-BAF9-11CE-8C82-00AA004BA90B}
inline constexpr GUID kIidInternetZoneManager = {
    0x79EAC9EF, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
// {7B8A2D94-0AC9-11D1-896C-00C04FB6BFC4}
inline constexpr GUID kClsidInternetSecurityManager = {
    0x7B8A2D94, 0x0AC9, 0x11D1, {0x89, 0x6C, 0x00, 0xC0, 0x4F, 0xB6, 0xBF, 0xC4}};
// {79EAC9EE-BAF9-11CE-8C82-00AA004BA90B}
inline constexpr GUID kIidInternetSecurityManager = {
    0x79EAC9EE, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

// The key under HKCU / HKLM that holds "Zones" and "ZoneMap".
extern const wchar_t kInternetSettingsKey[];

// IInternetZoneManager::SetZoneActionPolicy. The registry form takes a
// policy of 4 bytes (a DWORD) or any other length (REG_BINARY);
// URLZONEREG_HKLM writes under HKLM, the other two under HKCU.
HRESULT SetZoneActionPolicyWithFallback(IInternetZoneManager* pZoneManager, DWORD dwZone, DWORD dwAction,
                                        BYTE* pPolicy, DWORD cbPolicy, URLZONEREG urlZoneReg);

// IInternetSecurityManager::SetZoneMapping. The registry form takes
// "scheme://host" with an optional "/" after the host; the scheme may be "*",
// the host may begin with "*." or be an IPv4 address or range (digits, '.',
// '-', '*'). Anything else gives 0x80070057. SZM_CREATE of a pattern that is
// already mapped, to this zone or to another, gives 0x80070050
// (ERROR_FILE_EXISTS) and changes nothing; SZM_DELETE of a pattern that is
// not mapped to this zone gives 0x80070002.
HRESULT SetZoneMappingWithFallback(IInternetSecurityManager* pSecurityManager, DWORD dwZone, LPCWSTR lpwPattern,
                                   DWORD dwFlags);

// IInternetSecurityManager::GetZoneMappings. The registry form enumerates the
// current user's Domains and Ranges entries mapped to the zone, each as
// "scheme://host", domains before ranges.
HRESULT GetZoneMappingsWithFallback(IInternetSecurityManager* pSecurityManager, DWORD dwZone,
                                    IEnumString** ppEnumString, DWORD dwFlags);

// The registry forms themselves, for callers that want them without asking
// urlmon first (tests).
HRESULT SetZoneActionPolicyInRegistry(DWORD dwZone, DWORD dwAction, const BYTE* pPolicy, DWORD cbPolicy,
                                      URLZONEREG urlZoneReg);
HRESULT SetZoneMappingInRegistry(DWORD dwZone, LPCWSTR lpwPattern, DWORD dwFlags);
HRESULT GetZoneMappingsFromRegistry(DWORD dwZone, std::vector<std::wstring>& patterns);
