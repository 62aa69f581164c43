// The demo bank's log: one line per event on stderr, with the time of day.
#pragma once

#include <string_view>

namespace varden::bankserver {

// Writes "HH:MM:SS.mmm varden-bank: TEXT\n" to stderr in one piece; lines
// from different threads never interleave.
void LogLine(std::string_view text);

} // namespace varden::bankserver
