/*
 * Test helpers: a temporary folder that is removed with its contents, whole-file byte reads and
 * writes, hex and deterministic filler data, sorted folder listings, and a runner for child
 * programs. RunProcess builds on TempDir and ReadBytes. It sends the child's standard output and
 * error into two files inside a private TempDir, waits for the child, and reads both files back
 * before that folder is deleted on return.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace varden::testing {

TempDir::TempDir()
{
    // mkdtemp overwrites the trailing six X's in place, so the writable buffer from pattern.data()
    // ends up holding the name of the folder it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "varden-bank-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is simply left behind.
    std::filesystem::remove_all(path_, ignored);
}

Bytes ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream is checked after the write, so a file that failed to open is also reported as
    // "cannot write".
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Digits are taken two at a time, and an odd trailing digit is dropped: "abc" gives the single
    // byte 0xab. std::stoul throws when a pair starts with no hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes PatternBytes(std::size_t size, std::uint32_t seed)
{
    Bytes out(size);
    // The seed is spread by a multiplication, and the +1 keeps seed 0 from starting at state 0.
    // Each byte is the top 8 bits of the state after one linear congruential step, so the same
    // size and seed always give the same bytes.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : out) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

std::vector<std::string> ListDir(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator returns entries in no fixed order, so the names are sorted to make
    // comparisons repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::string ReadText(const std::filesystem::path& path)
{
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args)
{
    // The capture folder lives until this function returns, which is after both files have been
    // read.
    TempDir capture;
    const std::string outPath = (capture / "stdout").string();
    const std::string errPath = (capture / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These opens run in the child before the program starts, so its descriptors 1 and 2 point at
    // the capture files, created with mode 0600.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<char*> argv;
    // argv[0] is the program itself, and the array must end with nullptr. The casts only fit
    // posix_spawn's char* parameter type.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does no PATH search, so `program` must be a path to the file. Passing environ
    // gives the child this process's environment.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure through its return value, not through errno.
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program);

    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error aborts the run.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed for " + program);
    }
    ProcessResult result;
    // A child killed by a signal has no exit status, so it is recorded as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    return result;
}

} // namespace varden::testing
