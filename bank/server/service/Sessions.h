// Sessions of the certificate service: each identifying-code picture opens
// one, and the later requests of a flow name it by its id. The store keeps
// the code the picture shows so those requests can be checked against it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varden::bankserver {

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

    std::size_t Count();

private:
    struct Session {
        std::string code;
        Clock::time_point opened;
    };
    void ExpireLocked(Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Session, std::less<>> sessions_;
};

} // namespace varden::bankserver
