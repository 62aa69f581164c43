#include "ReportStrings.h"

namespace {

struct ReportString {
    UINT uId;
    LPCWSTR lpwEnglish;
};

const ReportString kStrings[] = {
    {IDS_PRODUCT_ENABLED, L" is already enabled"},
    {IDS_PRODUCT_DISABLED, L" is disabled"},
    {IDS_NET_ADAPTER_NAME, L"Net Adapter Name"},
    {IDS_UPDATE_SERVICE_NORMAL, L"Windows Update Service is normal"},
    {IDS_UPDATE_SERVICE_ABNORMAL, L"Windows Update Service is abnormal"},
    {IDS_WMI_SERVICE_NORMAL, L"WMI Service is normal"},
    {IDS_WMI_SERVICE_ABNORMAL, L"WMI Service is abnormal"},
    {IDS_OPERATING_SYSTEM, L"Operating System"},
    {IDS_VERSION, L"Version"},
    {IDS_LOCAL_TIME, L"Local Time"},
    {IDS_AUTO_RUN, L"Auto Run"},
    {IDS_COUNT, L"Count"},
    {IDS_NAME, L"Name"},
    {IDS_SYSTEM_SERVICES, L"System Services"},
    {IDS_RUNNING_PROCESS, L"Running Process"},
    {IDS_INTERNET_EXPLORER, L"Internet Explorer"},
    {IDS_TRUSTED_ZONE_LEVEL, L"Trusted Zone Security Level"},
    {IDS_TRUSTED_SITES, L"Trusted Sites"},
    {IDS_IE_PLUGIN_NAME, L"IE Plug-in Name"},
    {IDS_NETWORK_INFO, L"Network Info"},
    {IDS_HOST_NAME, L"Host Name"},
    {IDS_DOMAIN_NAME, L"Domain Name"},
    {IDS_IP_ADDRESS, L"IP Address"},
    {IDS_DEFAULT_GATEWAY, L"Default Gateway"},
    {IDS_SUBNET_MASK, L"Subnet Mask"},
    {IDS_CERTIFICATE_CHAIN, L"Certificate Chain"},
    {IDS_ROOT_CERTIFICATE, L"Root Certificate"},
    {IDS_INTERMEDIATE_CERTIFICATE, L"Intermediate Certificate"},
    {IDS_USER_CERTIFICATE_INFO, L"User Certificate Info"},
    {IDS_USER_CERTIFICATE_FORMAT, L"DN: %ws, SN: %ws, Issuer: %ws, Date From: %ws, Date To: %ws"},
    {IDS_EBANK_CONTROLS, L"EBank Controls"},
    {IDS_UKEY_DRIVER, L"UKey Driver"},
    {IDS_ESSENTIAL_SERVICE, L"Essential Service"},
    {IDS_ANTI_VIRUS, L"Anti Virus"},
    {IDS_FIREWALL, L"Firewall"},
};

}  // namespace

LPCWSTR LoadReportString(UINT uId)
{
    for (const ReportString& entry : kStrings) {
        if (entry.uId == uId) {
            return entry.lpwEnglish;
        }
    }
    return L"";
}
