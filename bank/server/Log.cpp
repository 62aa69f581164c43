/*
 * Formats one timestamped line and writes it to stderr under a process-wide mutex, so each call's
 * line lands whole even when several threads log at once.
 */
#include "server/Log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace varden::bankserver {

void LogLine(std::string_view text)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The millisecond part of the same instant: a time ending in 123 ms since the epoch prints as
    // .123 after the seconds.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    std::string line = stamp;
    line += "varden-bank: ";
    line += text;
    line += '\n';
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::size_t done = 0;
    while (done < line.size()) {
        // write may take fewer bytes than asked, so the loop resumes from `done`; on an error or a
        // zero result it stops and the rest of the line is dropped.
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written <= 0)
            break;
        done += static_cast<std::size_t>(written);
    }
}

} // namespace varden::bankserver
