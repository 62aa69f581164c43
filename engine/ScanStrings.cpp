#include "engine/ScanStrings.h"

#include <cwchar>

#include "core/Settings.h"

namespace {

struct ScanString {
    UINT uId;
    LPCWSTR lpwSC;  // Simplified Chinese
    LPCWSTR lpwTC;  // Traditional Chinese
    LPCWSTR lpwEN;  // English
};

const ScanString kStrings[] = {
    // Groups and states
    {7000, L"正常项", L"正常項", L"Normal Item"},
    {7001, L"警告项", L"警告項", L"Warning Item"},
    {7002, L"异常项", L"異常項", L"Abnormal Item"},
    {7003, L"未检测项", L"未檢測項", L"Unidentified Item"},
    {7006, L"修复", L"修復", L"Repair"},
    {7019, L"未检测", L"未檢測", L"Unidentified"},
    {7020, L"正常", L"正常", L"Normal"},
    {7021, L"异常", L"異常", L"Abnormal"},
    {7022, L"警告", L"警告", L"Warning"},
    {7023, L"等待中", L"等待中", L"Waiting"},
    // Item rows
    {7004, L"网络连接", L"網路連線", L"Network Connection"},
    {7018, L"操作系统与 Hosts 文件", L"作業系統與 Hosts 檔案", L"Operating System and Host file"},
    {7007, L"Varden 证书链", L"Varden 憑證鏈", L"Varden Certificate Chain"},
    {7008, L"Varden 证书", L"Varden 憑證", L"Varden Certificate"},
    {7009, L"Varden UKey 驱动", L"Varden UKey 驅動程式", L"Varden UKey Driver"},
    {7010, L"Varden 网银控件", L"Varden 網銀元件", L"Varden EBank ActiveX"},
    {7011, L"浏览器信息与设置", L"瀏覽器資訊與設定", L"Browser Information and Setting"},
    {7013, L"受信任的站点", L"信任的網站", L"Trusted Sites"},
    {7017, L"本地时间", L"本機時間", L"Local Time"},
    // Detail rows
    {7046, L"连接 Varden 网站成功", L"連線 Varden 網站成功", L"Connected to Varden site successfully"},
    {7047, L"连接 Varden 网站失败", L"連線 Varden 網站失敗", L"Connected to Varden site failed"},
    {8058, L"连接 Varden 网银服务成功", L"連線 Varden 網銀服務成功", L"Connect to Varden ebank service successfully"},
    {8059, L"连接 Varden 网银服务失败", L"連線 Varden 網銀服務失敗", L"Connect to Varden ebank service failed"},
    {8042, L"操作系统版本：%ws", L"作業系統版本：%ws", L"OS Ver: %ws"},
    {7041, L"Hosts 文件正常", L"Hosts 檔案正常", L"Host file is valid"},
    {7069, L"证书链完整", L"憑證鏈完整", L"Certificate chain is complete"},
    {7070, L"证书链不完整", L"憑證鏈不完整", L"Certificate chain is incomplete"},
    {7050, L"证书 [%ws] 有效", L"憑證 [%ws] 有效", L"Certificate [%ws] is valid"},
    {7051, L"证书 [%ws] 即将过期", L"憑證 [%ws] 即將到期", L"Certificate [%ws] will expire"},
    {7052, L"证书 [%ws] 已过期", L"憑證 [%ws] 已過期", L"Certificate [%ws] is expired"},
    {7033, L"未找到 Varden 证书", L"找不到 Varden 憑證", L"Varden certificate not exist"},
    {7056, L"浏览器信息", L"瀏覽器資訊", L"Browser Information"},
    {7057, L"IE（32 位）版本：%ws", L"IE（32 位元）版本：%ws", L"IE(32 bit) Version : %ws"},
    {7058, L"IE（64 位）版本：%ws", L"IE（64 位元）版本：%ws", L"IE(64 bit) Version : %ws"},
    {7059, L"Chrome 版本：%ws", L"Chrome 版本：%ws", L"Chrome Version: %ws"},
    {7060, L"Safari 版本：%ws", L"Safari 版本：%ws", L"Safari Version: %ws"},
    {7061, L"Firefox 版本：%ws", L"Firefox 版本：%ws", L"Firefox Version: %ws"},
    {7062, L"Opera 版本：%ws", L"Opera 版本：%ws", L"Opera Version: %ws"},
    {7063, L"已启用运行 ActiveX 控件和插件", L"已啟用執行 ActiveX 控制項與外掛程式", L"Running ActiveX controls and plug-ins is enabled"},
    {7064, L"已禁用运行 ActiveX 控件和插件", L"已停用執行 ActiveX 控制項與外掛程式", L"Running ActiveX controls and plug-ins is disabled"},
    {8047, L"已启用运行以前未使用的 ActiveX 控件", L"已啟用執行先前未使用的 ActiveX 控制項", L"Running previouly unused ActiveX is enabled"},
    {8048, L"已禁用运行以前未使用的 ActiveX 控件", L"已停用執行先前未使用的 ActiveX 控制項", L"Running previouly unused ActiveX controls is disabled"},
    {8066, L"已启用二进制和脚本行为", L"已啟用二進位與指令碼行為", L"Binary and script behaviors is enabled"},
    {8067, L"已禁用二进制和脚本行为", L"已停用二進位與指令碼行為", L"Binary and script behaviors is disabled"},
    {8068, L"已启用对标记为可安全执行脚本的 ActiveX 控件执行脚本", L"已啟用對標示為安全可執行指令碼的 ActiveX 控制項執行指令碼", L"Script ActiveX controls marked as safe for scripting is enabled"},
    {8069, L"已禁用对标记为可安全执行脚本的 ActiveX 控件执行脚本", L"已停用對標示為安全可執行指令碼的 ActiveX 控制項執行指令碼", L"Script ActiveX controls marked as safe for scripting is disabled"},
    {8070, L"已启用下载已签名的 ActiveX 控件", L"已啟用下載已簽署的 ActiveX 控制項", L"Downloading signed ActiveX controls is enabled"},
    {8071, L"已禁用下载已签名的 ActiveX 控件", L"已停用下載已簽署的 ActiveX 控制項", L"Downloading signed ActiveX controls is disabled"},
    {7035, L"已启用 Java 小程序脚本", L"已啟用 Java Applet 指令碼", L"Scripting of Java applets is enabled"},
    {7036, L"已禁用 Java 小程序脚本", L"已停用 Java Applet 指令碼", L"Scripting of Java applets is disabled"},
    {7065, L"SSL 已启用", L"SSL 已啟用", L"SSL is enabled"},
    {7066, L"SSL 已禁用", L"SSL 已停用", L"SSL is disabled"},
    {8049, L"清除 SSL 缓存成功", L"清除 SSL 快取成功", L"Clear SSL cache  successfully"},
    {8050, L"清除 SSL 缓存失败", L"清除 SSL 快取失敗", L"Clear SSL cache failed"},
    {8051, L"清除 IE 缓存成功", L"清除 IE 快取成功", L"Clear IE cache successfully"},
    {8052, L"清除 IE 缓存失败", L"清除 IE 快取失敗", L"Clear IE cache failed"},
    {7037, L"Varden 已在受信任的站点中", L"Varden 已在信任的網站中", L"Varden is already in trusted sites"},
    {7038, L"Varden 不在受信任的站点中", L"Varden 不在信任的網站中", L"Varden is not in trusted sites"},
    {7039, L"CFCA 已在受信任的站点中", L"CFCA 已在信任的網站中", L"CFCA is already in trusted sites"},
    {7079, L"本地时间正确", L"本機時間正確", L"Local time is correct"},
    {7080, L"本地时间不正确。准确时间：%04d-%02d-%02d %02d:%02d", L"本機時間不正確。正確時間：%04d-%02d-%02d %02d:%02d", L"Local time is incorrect. Exact time: %04d-%02d-%02d %02d:%02d"},
    {8057, L"未检测到 UKey，请只插入一个 UKey 后重试", L"未偵測到 UKey，請只插入一支 UKey 後重試", L"Can't detect UKey. Please retry after insert just one UKey"},
    {8129, L"您插入了多种类型的 UKey，请只保留一个后重试。", L"您插入了多種類型的 UKey，請只保留一支後重試。", L"You inserted too many type UKey. Please retry after just keep one."},
    // Status line
    {6060, L"正在初始化...", L"正在初始化...", L"Initializing..."},
    {6061, L"正在检测网络", L"正在檢測網路", L"Network Checking"},
    {6062, L"正在检测证书链", L"正在檢測憑證鏈", L"Certificate Chain Checking"},
    {6063, L"正在检测 Varden 证书", L"正在檢測 Varden 憑證", L"Varden Certificate Checking"},
    {6064, L"正在检测 UKey 驱动", L"正在檢測 UKey 驅動程式", L"UKey Driver Checking"},
    {6065, L"正在检测控件", L"正在檢測元件", L"Plug-in Checking"},
    {6066, L"正在检测 IE 设置", L"正在檢測 IE 設定", L"IE Setting Checking"},
    {6071, L"正在检测受信任的站点", L"正在檢測信任的網站", L"Trusted Sites Checking"},
    {6072, L"正在修复证书链", L"正在修復憑證鏈", L"Certificate Chain Repairing"},
    {6073, L"正在修复 UKey 驱动", L"正在修復 UKey 驅動程式", L"UKey Driver Repairing"},
    {6074, L"正在修复 IE 设置", L"正在修復 IE 設定", L"IE Setting Repairing"},
    {6075, L"正在修复 Hosts 文件", L"正在修復 Hosts 檔案", L"Host File Repairing"},
    {6079, L"正在取消", L"正在取消", L"Canceling"},
    {6080, L"正在检测本地时间", L"正在檢測本機時間", L"Local Time Checking"},
    {7024, L"正在检测操作系统版本与 Hosts 文件", L"正在檢測作業系統版本與 Hosts 檔案", L"Checking OS version and Host file"},
    {7026, L"正在修复受信任的站点", L"正在修復信任的網站", L"Repairing Trusted sites"},
    {7027, L"正在修复网银控件", L"正在修復網銀元件", L"EBank Plugin Repairing"},
    // Summary
    {6150, L"检测结果：", L"檢測結果：", L"Scan Result: "},
    {6151, L"发现 %d 个异常项，请使用一键修复。", L"發現 %d 個異常項，請使用一鍵修復。", L"Found %d abnormal item(s). Please use quick repair."},
    {6152, L"发现 %d 个警告项，请手动修复。", L"發現 %d 個警告項，請手動修復。", L"Found %d warning item(s). Please repair manually."},
    {6153, L"未发现异常项或警告项。", L"未發現異常項或警告項。", L"No abnormal or warning item found."},
    {6154, L"修复结果：", L"修復結果：", L"Repair Result: "},
    {6155, L"所有异常项均已修复。", L"所有異常項均已修復。", L"All abnormal items have been fixed."},
    {6156, L"已修复 %d 个异常项。", L"已修復 %d 個異常項。", L"%d abnormal item(s) have been fixed."},
    {6157, L"离线检测结果：", L"離線檢測結果：", L"Offline Result: "},
    {6158, L"发现 %d 个异常项，请连接服务器后重新检测。", L"發現 %d 個異常項，請連線伺服器後重新檢測。", L"Found %d abnormal item(s). Please connect to server and rescan."},
    {7114, L"发现 %d 个警告项，请连接服务器后重新检测。", L"發現 %d 個警告項，請連線伺服器後重新檢測。", L"Found %d warning item(s). Please connet to server and rescan."},
    {7101, L"检测失败（%ws）", L"檢測失敗（%ws）", L"Check failed(%ws)"},
    {7102, L"修复失败（%ws）", L"修復失敗（%ws）", L"Repair failed(%ws)"},
    {7103, L"用户已取消", L"使用者已取消", L"User cancelled"},
    {7104, L"无法连接服务器", L"無法連線伺服器", L"Can't connect to server"},
    {7109, L"助手需要在联网状态下运行，请连接网络后重试。", L"助手需要在連網狀態下執行，請連線網路後重試。", L"Assistant must run with an active internet connection. Please connect to internet and retry."},
    {7110, L"由于您取消了操作，目前只能修复已检测到的异常项。请稍后重新检测以修复全部项目。", L"由於您取消了操作，目前只能修復已檢測到的異常項。請稍後重新檢測以修復全部項目。", L"Due to user cancellation, we can only repair scaned abnormal items for now. Rescan later to repair all."},
    {7111, L"尚未进行全面检测。", L"尚未進行全面檢測。", L"No comprehensive scan is done yet."},
    {7112, L"上次检测时间：%04d/%02d/%02d %02d:%02d。", L"上次檢測時間：%04d/%02d/%02d %02d:%02d。", L"Last scan time: %04d/%02d/%02d %02d:%02d."},
    {7113, L"为确保网银环境正常，请在启动后进行检测。", L"為確保網銀環境正常，請在啟動後進行檢測。", L"To ensure EBank environment, please scan after start."},
    {7115, L"助手修复需要联网，请连接网络后重试。", L"助手修復需要連網，請連線網路後重試。", L"Assistant repair requires an active internet connection. Please connect to internet and retry."},
    {7116, L"离线检测引擎初始化失败。", L"離線檢測引擎初始化失敗。", L"Failed to initialize offline scan engine."},
    {7117, L"读取模板配置文件失败。", L"讀取範本設定檔失敗。", L"Fail to read template configuration file."},
    {7118, L"建议您立即开始检测。", L"建議您立即開始檢測。", L"We suggest that you launch the scan immediately."},
    {8063, L"控件修复失败，请关闭浏览器后重试。", L"元件修復失敗，請關閉瀏覽器後重試。", L"Repair ActiveX failed. Please retry after close browser."},
    {8113, L"检测失败", L"檢測失敗", L"Check Failed"},
};

// Row text of each item, 1000 to 1008.
constexpr UINT kItemTitles[] = {7004, 7018, 7007, 7008, 7009, 7010, 7011, 7013, 7017};
// Text of each state, 0 to 4.
constexpr UINT kStateTexts[] = {7019, 7023, 7020, 7022, 7021};

// Status-line text of a step: scan and repair.
struct StepText {
    DWORD step;
    UINT scan;
    UINT repair;
};
const StepText kStepTexts[] = {
    {SCAN_STEP_INITIALIZING, 6060, 6060}, {SCAN_STEP_PLUGIN_FILE, 0, 7027}, {SCAN_STEP_DRIVER_FILE, 0, 6073},
    {SCAN_STEP_CANCELING, 6079, 6079},    {SCAN_ITEM_NETWORK, 6061, 0},     {SCAN_ITEM_OS_HOSTS, 7024, 6075},
    {SCAN_ITEM_CERT_CHAIN, 6062, 6072},   {SCAN_ITEM_BANK_CERT, 6063, 0},   {SCAN_ITEM_KEY_DRIVER, 6064, 6073},
    {SCAN_ITEM_ACTIVEX, 6065, 7027},      {SCAN_ITEM_BROWSER, 6066, 6074},  {SCAN_ITEM_TRUSTED_SITES, 6071, 7026},
    {SCAN_ITEM_LOCAL_TIME, 6080, 0},
};

std::wstring FormatText(LPCWSTR lpwFormat, ...)
{
    wchar_t wszText[512] = {};
    va_list args;
    va_start(args, lpwFormat);
    _vsnwprintf(wszText, 511, lpwFormat, args);
    va_end(args);
    return wszText;
}

}  // namespace

LPCWSTR LoadScanString(UINT uId, DWORD dwLanguage)
{
    for (const ScanString& text : kStrings) {
        if (text.uId == uId) {
            if (dwLanguage == LANGUAGE_SIMPLIFIED_CHINESE)
                return text.lpwSC;
            if (dwLanguage == LANGUAGE_TRADITIONAL_CHINESE)
                return text.lpwTC;
            return text.lpwEN;
        }
    }
    return L"";
}

LPCWSTR ScanItemTitle(DWORD dwItemId, DWORD dwLanguage)
{
    if (dwItemId < SCAN_ITEM_FIRST || dwItemId > SCAN_ITEM_LOCAL_TIME)
        return L"";
    return LoadScanString(kItemTitles[dwItemId - SCAN_ITEM_FIRST], dwLanguage);
}

LPCWSTR ScanStateText(DWORD dwState, DWORD dwLanguage)
{
    if (dwState > ITEM_STATE_ABNORMAL)
        return L"";
    return LoadScanString(kStateTexts[dwState], dwLanguage);
}

std::wstring FormatScanDetailRow(const ScanDetailRow& row, DWORD dwLanguage)
{
    if (row.TextId == 0) {
        if (dwLanguage == LANGUAGE_SIMPLIFIED_CHINESE)
            return row.Tag.sc;
        if (dwLanguage == LANGUAGE_TRADITIONAL_CHINESE)
            return row.Tag.tc;
        return row.Tag.en;
    }
    LPCWSTR lpwFormat = LoadScanString(row.TextId, dwLanguage);
    if (row.TextId == 7080)
        return FormatText(lpwFormat, row.Time.wYear, row.Time.wMonth, row.Time.wDay, row.Time.wHour,
                          row.Time.wMinute);
    if (wcsstr(lpwFormat, L"%ws") != nullptr)
        return FormatText(lpwFormat, row.Argument.c_str());
    return lpwFormat;
}

std::wstring FormatScanStep(DWORD dwStep, LPCWSTR lpwFileName, DWORD dwLanguage)
{
    const bool bRepair = (dwStep & SCAN_STEP_REPAIR) != 0;
    const DWORD dwCode = dwStep & 0xFFFF;
    for (const StepText& text : kStepTexts) {
        if (text.step != dwCode)
            continue;
        const UINT uId = bRepair ? text.repair : text.scan;
        if (uId == 0)
            return std::wstring();
        std::wstring line = LoadScanString(uId, dwLanguage);
        if ((dwCode == SCAN_STEP_PLUGIN_FILE || dwCode == SCAN_STEP_DRIVER_FILE) && lpwFileName != nullptr)
            line += FormatText(L"[%ws]", lpwFileName);
        return line;
    }
    return std::wstring();
}

std::vector<std::wstring> ScanSummaryLines(const ScanRun& run, DWORD dwLanguage, LPCWSTR lpwLastScanTime)
{
    std::vector<std::wstring> lines;
    auto text = [dwLanguage](UINT uId) { return std::wstring(LoadScanString(uId, dwLanguage)); };
    const DWORD dwState = run.PageState();
    const DWORD dwResult = run.Result();
    const bool bRepair = dwState == SCAN_PAGE_REPAIRING || dwState == SCAN_PAGE_REPAIR_DONE;
    if (dwState == SCAN_PAGE_NEVER_SCANNED) {
        lines.push_back(text(7111));
        lines.push_back(text(7118));
        lines.push_back(text(7113));
        if (lpwLastScanTime != nullptr && wcslen(lpwLastScanTime) >= 12) {
            int v[5] = {};
            const int widths[5] = {4, 2, 2, 2, 2};
            const wchar_t* p = lpwLastScanTime;
            for (int i = 0; i < 5; ++i) {
                for (int k = 0; k < widths[i]; ++k, ++p)
                    v[i] = v[i] * 10 + (*p - L'0');
            }
            lines.push_back(FormatText(LoadScanString(7112, dwLanguage), v[0], v[1], v[2], v[3], v[4]));
        }
        return lines;
    }
    switch (dwResult) {
    case SCAN_RESULT_COMPLETED:
        if (dwState == SCAN_PAGE_SCAN_DONE) {
            const bool bOnline = run.IsOnline() != FALSE;
            lines.push_back(text(bOnline ? 6150 : 6157));
            if (run.AbnormalCount() > 0)
                lines.push_back(FormatText(LoadScanString(bOnline ? 6151 : 6158, dwLanguage), run.AbnormalCount()));
            if (run.WarningCount() > 0)
                lines.push_back(FormatText(LoadScanString(bOnline ? 6152 : 7114, dwLanguage), run.WarningCount()));
            if (run.AbnormalCount() == 0 && run.WarningCount() == 0)
                lines.push_back(text(6153));
            const std::wstring description = run.ScoreDescription(dwLanguage);
            if (!description.empty())
                lines.push_back(description);
        } else if (dwState == SCAN_PAGE_REPAIR_DONE) {
            lines.push_back(text(6154));
            if (run.RemainingCount() > 0)
                lines.push_back(FormatText(LoadScanString(6156, dwLanguage), run.RepairedCount()));
            else
                lines.push_back(text(6155));
            if (run.ActiveXRepairFailed())
                lines.push_back(text(8063));
        }
        break;
    case SCAN_RESULT_NO_CONNECTION:
        lines.push_back(FormatText(LoadScanString(bRepair ? 7102 : 7101, dwLanguage), text(7104).c_str()));
        lines.push_back(text(bRepair ? 7115 : 7109));
        break;
    case SCAN_RESULT_CANCELLED:
        lines.push_back(FormatText(LoadScanString(bRepair ? 7102 : 7101, dwLanguage), text(7103).c_str()));
        lines.push_back(text(7110));
        break;
    case SCAN_RESULT_OFFLINE_CONFIG:
        lines.push_back(text(8113));
        lines.push_back(text(7116));
        break;
    case SCAN_RESULT_TEMPLATE:
        lines.push_back(text(8113));
        lines.push_back(text(7117));
        break;
    default:
        break;
    }
    return lines;
}
