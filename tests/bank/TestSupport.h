// Fixtures for the bank's host tests: throw-away folders, whole-file reads
// and writes, and running a program with its output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varden::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

Bytes ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const Bytes& data);
Bytes ToBytes(const std::string& text);
Bytes FromHex(const std::string& hex);

// Deterministic filler so every round trip sees varied bytes.
Bytes PatternBytes(std::size_t size, std::uint32_t seed = 1);

// Names of the entries in `dir`, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

struct ProcessResult {
    int exitCode = -1; // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` (no shell) and waits for it.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args);

} // namespace varden::testing
