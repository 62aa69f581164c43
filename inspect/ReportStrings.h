// The texts of the diagnostic report and of the security lines, looked up by
// their string id in the user's language. English is the only language so
// far; the table takes the other two as further columns.
#pragma once

#include <windows.h>

// The ids the report uses.
enum ReportStringId : UINT {
    IDS_PRODUCT_ENABLED = 7043,        // " is already enabled"
    IDS_PRODUCT_DISABLED = 7044,       // " is disabled"
    IDS_NET_ADAPTER_NAME = 7071,       // "Net Adapter Name"
    IDS_UPDATE_SERVICE_NORMAL = 7084,  // "Windows Update Service is normal"
    IDS_UPDATE_SERVICE_ABNORMAL = 7085,
    IDS_WMI_SERVICE_NORMAL = 7086,
    IDS_WMI_SERVICE_ABNORMAL = 7087,
    IDS_OPERATING_SYSTEM = 8076,
    IDS_VERSION = 8077,
    IDS_LOCAL_TIME = 8078,
    IDS_AUTO_RUN = 8079,
    IDS_COUNT = 8080,
    IDS_NAME = 8081,
    IDS_SYSTEM_SERVICES = 8082,
    IDS_RUNNING_PROCESS = 8083,
    IDS_INTERNET_EXPLORER = 8084,
    IDS_TRUSTED_ZONE_LEVEL = 8085,
    IDS_TRUSTED_SITES = 8086,
    IDS_IE_PLUGIN_NAME = 8087,
    IDS_NETWORK_INFO = 8088,
    IDS_HOST_NAME = 8089,
    IDS_DOMAIN_NAME = 8090,
    IDS_IP_ADDRESS = 8091,
    IDS_DEFAULT_GATEWAY = 8092,
    IDS_SUBNET_MASK = 8093,
    IDS_CERTIFICATE_CHAIN = 8094,
    IDS_ROOT_CERTIFICATE = 8095,
    IDS_INTERMEDIATE_CERTIFICATE = 8096,
    IDS_USER_CERTIFICATE_INFO = 8097,
    IDS_USER_CERTIFICATE_FORMAT = 8098,  // "DN: %ws, SN: %ws, Issuer: %ws, Date From: %ws, Date To: %ws"
    IDS_EBANK_CONTROLS = 8099,
    IDS_UKEY_DRIVER = 8100,
    IDS_ESSENTIAL_SERVICE = 8101,
    IDS_ANTI_VIRUS = 8102,
    IDS_FIREWALL = 8103,
};

// The text of the id in the current language; empty for an unknown id.
LPCWSTR LoadReportString(UINT uId);
