/*
 * Keeps the live sessions in a map keyed by random hex ids, guarded by mutex_. Every method takes
 * the lock and first drops sessions older than kLifetime, so expiry happens only when the store is
 * used. Open also keeps the store to kMaxSessions by evicting the session that opened earliest.
 */
#include "server/service/Sessions.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/rand.h>

#include "common/Hex.h"
#include "common/OpenSslError.h"

namespace varden::bankserver {
namespace {

std::string RandomId()
{
    // 16 random bytes give a 32-character lowercase hex id.
    std::array<std::uint8_t, 16> bytes{};
    bank::CheckOpenSsl(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "RAND_bytes (session id)");
    return bank::LowerHex(bytes);
}

} // namespace

// The caller must hold mutex_; age counts from `opened`, not from the last use.
void Sessions::ExpireLocked(Clock::time_point now)
{
    std::erase_if(sessions_, [&](const auto& entry) { return now - entry.second.opened > kLifetime; });
}

std::string Sessions::Open(std::string code)
{
    const auto now = Now();
    const std::lock_guard lock(mutex_);
    ExpireLocked(now);
    // At the limit, the one session that opened earliest is removed to make room.
    if (sessions_.size() >= kMaxSessions) {
        const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.opened < b.second.opened;
        });
        sessions_.erase(oldest);
    }
    std::string id;
    // A colliding id is drawn again, so an existing session is never overwritten.
    do {
        id = RandomId();
    } while (sessions_.contains(id));
    SessionState state;
    state.code = std::move(code);
    state.opened = now;
    sessions_.emplace(id, std::move(state));
    return id;
}

std::optional<std::string> Sessions::CodeOf(std::string_view id)
{
    const std::lock_guard lock(mutex_);
    ExpireLocked(Now());
    const auto found = sessions_.find(id);
    if (found == sessions_.end())
        return std::nullopt;
    return found->second.code;
}

std::optional<std::string> Sessions::SmsCodeOf(std::string_view id)
{
    const std::lock_guard lock(mutex_);
    ExpireLocked(Now());
    const auto found = sessions_.find(id);
    if (found == sessions_.end())
        return std::nullopt;
    // lastSmsCode, not smsCode, so the last code sent is still returned after it expired or was
    // used up.
    return found->second.lastSmsCode;
}

std::size_t Sessions::Count()
{
    const std::lock_guard lock(mutex_);
    ExpireLocked(Now());
    return sessions_.size();
}

} // namespace varden::bankserver
