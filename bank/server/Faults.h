// Fault switches of the demo bank: rules that make chosen paths answer
// badly (status, delay, broken framing, a reset, a redirect, no answer at
// all) and a connection-level switch that makes the HTTPS ports present a
// bad certificate.
//
// Text form, one rule a line ('#' starts a comment line, blank lines are
// ignored):
//
//   PATH SWITCH [SWITCH ...]     PATH is exact, or a prefix ending in '*'
//   type=NNNN SWITCH [SWITCH ...] service requests (POST /per/cfcacomm.do) of
//                                 message type NNNN
//   tls=normal|untrusted|wrong-name|expired
//
// Switches: status=N, delay=MS, fill=N, no-length, length=N, extra=N,
// truncate=N, reset, redirect=URL, stall, code=ERNN (see kFaultsHelp). The first rule whose PATH matches a
// request decides; later rules are not consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varden::bankserver {

// How the body is framed on the wire. Anything but Normal is written by hand,
// bypassing the HTTP library, and the connection is closed afterwards.
enum class Framing {
    Normal,        // Content-Length of the real body
    NoLength,      // no Content-Length; the end of the body is the close
    WrongLength,   // announce `amount`, send the whole real body
    Extra,         // announce the real length, send `amount` bytes more
    Truncate,      // announce the real length, send only `amount` bytes
    Reset,         // TCP reset before any byte of a response
    Stall,         // no response at all; held until the client goes or the bank stops
};

enum class TlsMode {
    Normal,    // the test PKI's server certificate
    Untrusted, // a certificate for the same names under the rogue root
    WrongName, // a certificate of the test root for wrong.varden.test only
    Expired,   // the test PKI's server certificate whose validity has ended
};

struct FaultRule {
    std::string pattern;              // as written, "*" included
    std::optional<int> status;        // 100-599
    std::optional<std::uint32_t> delayMs;
    std::optional<std::uint64_t> fill; // replace the body by this many filler bytes
    Framing framing = Framing::Normal;
    std::uint64_t amount = 0;          // the number of length=, extra=, truncate=
    std::string redirect;              // a Location to answer with (status 302 unless status= gives a 3xx)
    std::string messageType;           // type=NNNN rules: the service message type they match
    std::string code;                  // answer a service request with this error code instead

    // `type` is the message type of a service request, empty for others.
    bool Matches(std::string_view path, std::string_view type = {}) const;
    // The rule in its canonical text form, one line without the newline.
    std::string ToString() const;
};

class FaultSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FaultSet {
    std::vector<FaultRule> rules;
    TlsMode tls = TlsMode::Normal;

    // Parses the text form; throws FaultSyntaxError("line N: ...").
    static FaultSet Parse(std::string_view text);
    // The first rule matching `path` (and `type`, for a service request),
    // or nullptr.
    const FaultRule* Match(std::string_view path, std::string_view type = {}) const;
    // Canonical text, one line per rule, each ending in '\n'; Parse reads it back.
    std::string ToString() const;
    // For the log: "no faults", or the rules on indented lines of their own.
    std::string Describe() const;
    bool Empty() const { return rules.empty() && tls == TlsMode::Normal; }
};

std::string_view TlsModeName(TlsMode mode);

// The help text of the switches, for --help and the README.
extern const char* const kFaultsHelp;

// The active fault set, replaced as a whole either through Replace (the
// control endpoint) or by the faults file whenever its content changes:
// whichever change came last wins. The file is read on every Current() call
// (it is small, and file times are too coarse to tell two quick writes
// apart), so a writer sees its change take effect on the very next request
// or handshake. A file that does not parse is refused as a whole and the set
// in force stays; a file that disappears clears the set.
class FaultStore {
public:
    // `file` may be empty: then only Replace and Clear change the set.
    explicit FaultStore(std::filesystem::path file = {});

    std::shared_ptr<const FaultSet> Current();
    void Replace(FaultSet set, std::string source);
    void Clear(std::string source);
    // Where the set in force came from ("none", "control", "file PATH").
    std::string Source();

private:
    // The file's content, or nothing when it is absent.
    std::optional<std::string> ReadFile() const;
    void ReloadIfChangedLocked();

    const std::filesystem::path file_;
    std::mutex mutex_;
    bool looked_ = false;
    std::optional<std::string> seen_; // the file's content as last examined
    std::shared_ptr<const FaultSet> current_;
    std::string source_ = "none";
};

} // namespace varden::bankserver
