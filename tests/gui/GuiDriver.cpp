// The GUI tests' hands and eyes inside Wine: a console program that reads one
// command per line on stdin (fields separated by tabs, UTF-8) and answers one
// line on stdout: "ok" and the result fields, or "err" and a reason. Lists
// come as records separated by 0x1E with fields separated by 0x1F.
//
//   find CLASS TITLE              top-level window (empty field: any)
//   wait CLASS TITLE MS           the same, waiting up to MS
//   gone HWND MS                  1 once the window no longer exists, 0 after MS
//   visiblewait HWND 0|1 MS       waits until the window's visibility is that
//   item HWND ID                  a descendant window with that control id
//   post HWND MSG WPARAM LPARAM   PostMessageW
//   send HWND MSG WPARAM LPARAM   SendMessageTimeoutW (10 s), the result
//   command HWND ID               posts WM_COMMAND BN_CLICKED for child ID of HWND
//   click HWND X Y                posts a left click at client X,Y
//   regmsg NAME                   RegisterWindowMessageW, the number
//   text HWND                     the window text
//   settext HWND TEXT             WM_SETTEXT (10 s), the result
//   state HWND                    visible iconic enabled foreground
//   rect HWND                     window rectangle and client size
//   windows PID                   top-level windows of a process (0: all)
//   children HWND                 descendants: hwnd id class visible text
//   pid HWND                      the owning process id
//   setevent NAME                 sets a named event
//   event NAME                    1 when the named event exists, else 0
//   process PID                   cpu ms (kernel+user), peak working set,
//                                 private bytes, exit code (259 running)
//   quit
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& s)
{
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
    return w;
}

std::string Utf8(const std::wstring& w)
{
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), s.data(), n, nullptr, nullptr);
    // Keep the answer on one line whatever the text holds: line ends become
    // 0x1D (the client turns them back), the separators spaces.
    std::string out;
    for (char c : s) {
        if (c == '\r') continue;
        out += c == '\n' ? '\x1d' : (c == '\t' || c == '\x1e' || c == '\x1f') ? ' ' : c;
    }
    return out;
}

std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

unsigned long long Number(const std::string& s) { return strtoull(s.c_str(), nullptr, 0); }
HWND Hwnd(const std::string& s) { return (HWND)(UINT_PTR)Number(s); }

std::string Hex(UINT_PTR v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%lx", (unsigned long)v);
    return buf;
}

std::string WindowTextOf(HWND hwnd)
{
    DWORD_PTR len = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &len)) return std::string();
    std::wstring text(len + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, len + 1, (LPARAM)text.data(), SMTO_ABORTIFHUNG, 5000, &got);
    text.resize(got);
    return Utf8(text);
}

std::string ClassOf(HWND hwnd)
{
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return Utf8(name);
}

HWND FindTop(const std::wstring& cls, const std::wstring& title)
{
    return FindWindowW(cls.empty() ? nullptr : cls.c_str(), title.empty() ? nullptr : title.c_str());
}

struct ItemSearch {
    int id;
    HWND found;
};

BOOL CALLBACK FindItemProc(HWND hwnd, LPARAM lParam)
{
    auto* search = (ItemSearch*)lParam;
    if (GetDlgCtrlID(hwnd) == search->id) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

struct WindowList {
    DWORD pid;
    std::string out;
};

void AppendWindow(std::string& out, HWND hwnd)
{
    if (!out.empty()) out += '\x1e';
    out += Hex((UINT_PTR)hwnd) + '\x1f' + std::to_string(GetDlgCtrlID(hwnd)) + '\x1f' + ClassOf(hwnd) + '\x1f' +
           (IsWindowVisible(hwnd) ? "1" : "0") + '\x1f' + WindowTextOf(hwnd);
}

BOOL CALLBACK ListTopProc(HWND hwnd, LPARAM lParam)
{
    auto* list = (WindowList*)lParam;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (list->pid == 0 || pid == list->pid) AppendWindow(list->out, hwnd);
    return TRUE;
}

BOOL CALLBACK ListChildProc(HWND hwnd, LPARAM lParam)
{
    AppendWindow(((WindowList*)lParam)->out, hwnd);
    return TRUE;
}

template <typename F>
HWND Poll(DWORD dwMs, F f)
{
    const ULONGLONG deadline = GetTickCount64() + dwMs;
    for (;;) {
        if (HWND h = f()) return h;
        if (GetTickCount64() >= deadline) return NULL;
        Sleep(50);
    }
}

std::string Run(const std::vector<std::string>& a)
{
    const std::string& cmd = a[0];
    auto need = [&](size_t n) { return a.size() >= n + 1; };
    if (cmd == "find" && need(2)) {
        return "ok\t" + Hex((UINT_PTR)FindTop(Wide(a[1]), Wide(a[2])));
    }
    if (cmd == "wait" && need(3)) {
        const std::wstring cls = Wide(a[1]), title = Wide(a[2]);
        return "ok\t" + Hex((UINT_PTR)Poll((DWORD)Number(a[3]), [&] { return FindTop(cls, title); }));
    }
    if (cmd == "gone" && need(2)) {
        const HWND h = Hwnd(a[1]);
        const HWND gone = Poll((DWORD)Number(a[2]), [&] { return IsWindow(h) ? NULL : (HWND)1; });
        return std::string("ok\t") + (gone ? "1" : "0");
    }
    if (cmd == "visiblewait" && need(3)) {
        const HWND h = Hwnd(a[1]);
        const BOOL want = Number(a[2]) != 0;
        const HWND done = Poll((DWORD)Number(a[3]), [&] { return (!!IsWindowVisible(h)) == want ? (HWND)1 : NULL; });
        return std::string("ok\t") + (done ? "1" : "0");
    }
    if (cmd == "item" && need(2)) {
        ItemSearch search{(int)Number(a[2]), NULL};
        EnumChildWindows(Hwnd(a[1]), FindItemProc, (LPARAM)&search);
        return "ok\t" + Hex((UINT_PTR)search.found);
    }
    if ((cmd == "post" || cmd == "send") && need(4)) {
        const HWND h = Hwnd(a[1]);
        const UINT msg = (UINT)Number(a[2]);
        const WPARAM wp = (WPARAM)Number(a[3]);
        const LPARAM lp = (LPARAM)(LONG_PTR)strtoll(a[4].c_str(), nullptr, 0);
        if (cmd == "post") {
            return PostMessageW(h, msg, wp, lp) ? "ok" : "err\tPostMessage " + std::to_string(GetLastError());
        }
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(h, msg, wp, lp, SMTO_ABORTIFHUNG, 10000, &result)) {
            return "err\tSendMessageTimeout " + std::to_string(GetLastError());
        }
        return "ok\t" + std::to_string((long long)(LONG_PTR)result);
    }
    if (cmd == "command" && need(2)) {
        const HWND h = Hwnd(a[1]);
        const int id = (int)Number(a[2]);
        return PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(h, id))
                   ? "ok"
                   : "err\tPostMessage " + std::to_string(GetLastError());
    }
    if (cmd == "click" && need(3)) {
        const HWND h = Hwnd(a[1]);
        const LPARAM pos = MAKELPARAM((int)Number(a[2]), (int)Number(a[3]));
        PostMessageW(h, WM_MOUSEMOVE, 0, pos);
        PostMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, pos);
        return PostMessageW(h, WM_LBUTTONUP, 0, pos) ? "ok" : "err\tPostMessage " + std::to_string(GetLastError());
    }
    if (cmd == "regmsg" && need(1)) {
        return "ok\t" + std::to_string(RegisterWindowMessageW(Wide(a[1]).c_str()));
    }
    if (cmd == "settext" && need(2)) {
        const std::wstring text = Wide(a[2]);
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(Hwnd(a[1]), WM_SETTEXT, 0, (LPARAM)text.c_str(), SMTO_ABORTIFHUNG, 10000, &result)) {
            return "err\tSendMessageTimeout " + std::to_string(GetLastError());
        }
        return "ok\t" + std::to_string((long long)(LONG_PTR)result);
    }
    if (cmd == "text" && need(1)) {
        return "ok\t" + WindowTextOf(Hwnd(a[1]));
    }
    if (cmd == "state" && need(1)) {
        const HWND h = Hwnd(a[1]);
        if (!IsWindow(h)) return "err\tno such window";
        return std::string("ok\t") + (IsWindowVisible(h) ? "1" : "0") + '\t' + (IsIconic(h) ? "1" : "0") + '\t' +
               (IsWindowEnabled(h) ? "1" : "0") + '\t' + (GetForegroundWindow() == h ? "1" : "0");
    }
    if (cmd == "rect" && need(1)) {
        const HWND h = Hwnd(a[1]);
        RECT rc = {}, client = {};
        if (!GetWindowRect(h, &rc) || !GetClientRect(h, &client)) return "err\tno such window";
        return "ok\t" + std::to_string(rc.left) + '\t' + std::to_string(rc.top) + '\t' + std::to_string(rc.right) +
               '\t' + std::to_string(rc.bottom) + '\t' + std::to_string(client.right) + '\t' +
               std::to_string(client.bottom);
    }
    if (cmd == "windows" && need(1)) {
        WindowList list{(DWORD)Number(a[1]), std::string()};
        EnumWindows(ListTopProc, (LPARAM)&list);
        return "ok\t" + list.out;
    }
    if (cmd == "children" && need(1)) {
        WindowList list{0, std::string()};
        EnumChildWindows(Hwnd(a[1]), ListChildProc, (LPARAM)&list);
        return "ok\t" + list.out;
    }
    if (cmd == "pid" && need(1)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(Hwnd(a[1]), &pid);
        return "ok\t" + std::to_string(pid);
    }
    if (cmd == "setevent" && need(1)) {
        HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(a[1]).c_str());
        if (!h) return "err\tOpenEvent " + std::to_string(GetLastError());
        const BOOL set = SetEvent(h);
        CloseHandle(h);
        return set ? "ok" : "err\tSetEvent";
    }
    if (cmd == "event" && need(1)) {
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, Wide(a[1]).c_str());
        if (h) CloseHandle(h);
        return std::string("ok\t") + (h ? "1" : "0");
    }
    if (cmd == "process" && need(1)) {
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, (DWORD)Number(a[1]));
        if (!h) return "err\tOpenProcess " + std::to_string(GetLastError());
        FILETIME created, exited, kernel, user;
        PROCESS_MEMORY_COUNTERS_EX mem = {};
        mem.cb = sizeof(mem);
        DWORD code = 0;
        GetProcessTimes(h, &created, &exited, &kernel, &user);
        GetProcessMemoryInfo(h, (PROCESS_MEMORY_COUNTERS*)&mem, sizeof(mem));
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        auto ms = [](const FILETIME& ft) {
            return ((((unsigned long long)ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
        };
        return "ok\t" + std::to_string(ms(kernel) + ms(user)) + '\t' + std::to_string(mem.PeakWorkingSetSize) + '\t' +
               std::to_string(mem.PrivateUsage) + '\t' + std::to_string(code);
    }
    return "err\tunknown command or missing fields: " + cmd;
}

}  // namespace

int wmain()
{
    // One "\n" per answer, whatever the C runtime would make of it.
    _setmode(_fileno(stdout), _O_BINARY);
    // The desktop process starts with the first program that asks for the
    // desktop window, and keeps that program's standard handles: let it be
    // this one, whose pipes are read line by line, rather than a later run
    // whose output is read to its end.
    GetDesktopWindow();
    char line[65536];
    while (fgets(line, sizeof(line), stdin)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) continue;
        const std::vector<std::string> fields = Split(text);
        if (fields[0] == "quit") break;
        const std::string answer = Run(fields);
        fputs(answer.c_str(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    return 0;
}
