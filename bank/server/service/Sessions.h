// Sessions of the certificate service: each identifying-code picture opens
// one, and the later requests of a flow name it by its id. The store keeps
// the code the picture shows so those requests can be checked against it,
// and where the session's flow (retrieve or renew) stands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varden::bankserver {

enum class Flow { None, Retrieve, Renew };

// What a session knows beside its identifying code. Only the certificate
// service reads and writes it, under the store's lock (Sessions::With).
struct SessionState {
    using TimePoint = std::chrono::steady_clock::time_point;

    std::string code;      // the identifying code of the picture
    TimePoint opened;
    int wrongCodes = 0;    // wrong identifying codes so far
    bool codeUsedUp = false;

    Flow flow = Flow::None;
    std::string lastStep;  // the last message type that passed: "5001", "5002", "5011", "5012"
    std::string serial;    // the key serial the flow runs for

    // retrieve: the customer found by 5002 and the SMS code sent to them
    std::string customerName;
    std::string smsCode;   // empty once used up
    std::string lastSmsCode; // what the last SMS said, for the demo endpoint
    TimePoint smsSent;
    int wrongSmsCodes = 0;

    // renew: the text 5011 handed out, the certificate 5012 accepted and the
    // download code for 5013
    std::string source;
    std::vector<std::uint8_t> renewCertificate; // DER
    std::string downloadCode;
    TimePoint downloadCodeSent;
    int wrongDownloadCodes = 0;
};

class Sessions {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxSessions = 10000;
    static constexpr std::chrono::minutes kLifetime{60};

    // Opens a session for `code` and returns its new id: 32 lower-case hex
    // digits from the system's random source. The oldest session goes when
    // the store is full.
    std::string Open(std::string code);

    // The code of a live session, or nothing for an unknown or expired id.
    std::optional<std::string> CodeOf(std::string_view id);

    // The last SMS code sent for a live session (empty when none was sent).
    std::optional<std::string> SmsCodeOf(std::string_view id);

    std::size_t Count();

    // Calls `f(state)` for a live session under the store's lock and returns
    // true, or returns false for an unknown or expired id.
    template <class F>
    bool With(std::string_view id, F&& f)
    {
        const std::lock_guard lock(mutex_);
        ExpireLocked(Now());
        const auto found = sessions_.find(id);
        if (found == sessions_.end())
            return false;
        f(found->second);
        return true;
    }

    // The store's clock; tests move it to show expiry.
    Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }
    void SetClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

private:
    void ExpireLocked(Clock::time_point now);

    std::function<Clock::time_point()> clock_;
    std::mutex mutex_;
    std::map<std::string, SessionState, std::less<>> sessions_;
};

} // namespace varden::bankserver
