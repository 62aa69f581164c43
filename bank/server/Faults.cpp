/*
 * Parses the fault text into a FaultSet, matches requests against it, writes it back as text, and
 * keeps the set in force in a FaultStore. Parse splits the text into lines and words. A tls= line
 * sets the certificate mode, and any other line becomes a FaultRule through ParseRule, which
 * applies each switch with ApplySwitch and then checks how they combine. FaultStore keeps an
 * immutable set behind a shared_ptr under a mutex. Current and Source re-read the faults file on
 * each call and swap in a new set only when the content changed and parses. Replace installs a set
 * directly and marks the file's present content as seen.
 */
#include "server/Faults.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>

#include "common/FileIo.h"
#include "server/Log.h"
#include "server/service/ServiceMessages.h"

namespace varden::bankserver {
namespace {

// A faults file is a handful of lines.
constexpr std::size_t kMaxFaultsText = 256 * 1024;
// Caps enforced by ParseNumber: delay at 600000 ms (600 s), fill at 256 MiB, and length=, extra=
// and truncate= at 2^40.
constexpr std::uint32_t kMaxDelayMs = 600000;
constexpr std::uint64_t kMaxFill = 256ull * 1024 * 1024;
constexpr std::uint64_t kMaxAmount = 1ull << 40;
constexpr std::size_t kMaxRedirect = 2000;

// Splits on runs of spaces and tabs only, so "a \t b " gives "a" and "b". The views point into
// `line`, which must outlive them.
std::vector<std::string_view> SplitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t')
            ++pos;
        if (pos > start)
            words.push_back(line.substr(start, pos - start));
    }
    return words;
}

// from_chars takes plain decimal digits only. "12a" fails the end check, "-5" and "+5" fail the
// parse, and empty text is refused explicitly. A value above `max` is refused rather than clamped.
std::uint64_t ParseNumber(std::string_view text, std::uint64_t max, std::string_view what)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw FaultSyntaxError(std::string(what) + " needs a decimal number, not '" + std::string(text) + "'");
    if (value > max)
        throw FaultSyntaxError(std::string(what) + "=" + std::string(text) + " is larger than " + std::to_string(max));
    return value;
}

// All six framing switches share one field, so the second of any two, even "reset reset", finds
// framing already set and is refused. amount is 0 for the switches without a number.
void SetFraming(FaultRule& rule, Framing framing, std::uint64_t amount, std::string_view word)
{
    if (rule.framing != Framing::Normal)
        throw FaultSyntaxError("'" + std::string(word) + "': a rule takes one of no-length, length=, extra=, "
                               "truncate=, reset and stall");
    rule.framing = framing;
    rule.amount = amount;
}

// An absolute http or https URL of printable characters, fit for a header.
void CheckRedirectTarget(std::string_view url)
{
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw FaultSyntaxError("redirect= needs an http:// or https:// URL, not '" + std::string(url) + "'");
    if (url.size() > kMaxRedirect)
        throw FaultSyntaxError("redirect= takes at most " + std::to_string(kMaxRedirect) + " characters");
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
            throw FaultSyntaxError("redirect= takes printable characters without blanks");
    }
}

void ApplySwitch(FaultRule& rule, std::string_view word)
{
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    const bool hasValue = equals != std::string_view::npos;
    auto needValue = [&] {
        if (!hasValue)
            throw FaultSyntaxError("'" + std::string(name) + "' needs a value (" + std::string(name) + "=N)");
    };
    auto noValue = [&] {
        if (hasValue)
            throw FaultSyntaxError("'" + std::string(name) + "' takes no value");
    };
    auto once = [&](bool alreadySet) {
        if (alreadySet)
            throw FaultSyntaxError("'" + std::string(name) + "' given twice");
    };

    if (name == "status") {
        needValue();
        once(rule.status.has_value());
        const auto status = ParseNumber(value, 599, "status");
        // ParseNumber only caps at 599, so the lower bound is checked here: "status=99" fails and
        // "status=100" passes.
        if (status < 100)
            throw FaultSyntaxError("status must lie between 100 and 599");
        rule.status = static_cast<int>(status);
    } else if (name == "delay") {
        needValue();
        once(rule.delayMs.has_value());
        rule.delayMs = static_cast<std::uint32_t>(ParseNumber(value, kMaxDelayMs, "delay"));
    } else if (name == "fill") {
        needValue();
        once(rule.fill.has_value());
        rule.fill = ParseNumber(value, kMaxFill, "fill");
    } else if (name == "no-length") {
        noValue();
        SetFraming(rule, Framing::NoLength, 0, word);
    } else if (name == "length") {
        needValue();
        SetFraming(rule, Framing::WrongLength, ParseNumber(value, kMaxAmount, "length"), word);
    } else if (name == "extra") {
        needValue();
        SetFraming(rule, Framing::Extra, ParseNumber(value, kMaxAmount, "extra"), word);
    } else if (name == "truncate") {
        needValue();
        SetFraming(rule, Framing::Truncate, ParseNumber(value, kMaxAmount, "truncate"), word);
    } else if (name == "reset") {
        noValue();
        SetFraming(rule, Framing::Reset, 0, word);
    } else if (name == "stall") {
        noValue();
        SetFraming(rule, Framing::Stall, 0, word);
    } else if (name == "redirect") {
        needValue();
        // redirect and code count as set when non-empty. This works because their checks never
        // accept an empty value.
        once(!rule.redirect.empty());
        CheckRedirectTarget(value);
        rule.redirect = value;
    } else if (name == "code") {
        needValue();
        once(!rule.code.empty());
        if (value.empty() || value.size() > 16 ||
            !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
            throw FaultSyntaxError("code= takes 1 to 16 letters and digits, not '" + std::string(value) + "'");
        rule.code = value;
    } else {
        throw FaultSyntaxError("unknown switch '" + std::string(word) + "'");
    }
}

// words[0] is the pattern and is never empty, since SplitWords yields no empty words. A type= rule
// keeps "type=5013" whole as its pattern, so ToString writes it back unchanged.
FaultRule ParseRule(const std::vector<std::string_view>& words)
{
    FaultRule rule;
    const std::string_view pattern = words[0];
    if (pattern.starts_with("type=")) {
        const std::string_view type = pattern.substr(5);
        if (type.size() != 4 ||
            !std::all_of(type.begin(), type.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            throw FaultSyntaxError("type= takes a four-digit message type, not '" + std::string(type) + "'");
        rule.messageType = type;
    } else if (pattern != "*" && pattern.front() != '/')
        throw FaultSyntaxError("a rule starts with a path beginning with '/', or '*' (got '" + std::string(pattern) +
                               "')");
    if (pattern.find('*') != pattern.size() - 1 && pattern.find('*') != std::string_view::npos)
        throw FaultSyntaxError("'*' may only end a path");
    rule.pattern = pattern;
    if (words.size() < 2)
        throw FaultSyntaxError("the rule for " + std::string(pattern) + " has no switch");
    for (std::size_t i = 1; i < words.size(); ++i)
        ApplySwitch(rule, words[i]);
    // These checks run after all switches, so word order does not matter: "status=500 reset" and
    // "reset status=500" both fail. delay= may still go with reset or stall.
    if (rule.framing == Framing::Reset && (rule.status || rule.fill || !rule.redirect.empty()))
        throw FaultSyntaxError("reset sends no response: status=, fill= and redirect= cannot go with it");
    if (rule.framing == Framing::Stall && (rule.status || rule.fill || !rule.redirect.empty()))
        throw FaultSyntaxError("stall sends no response: status=, fill= and redirect= cannot go with it");
    if (!rule.code.empty() && (rule.framing == Framing::Reset || rule.framing == Framing::Stall || rule.status ||
                               rule.fill || !rule.redirect.empty()))
        throw FaultSyntaxError("code= answers with the service's error form: reset, stall, status=, fill= and "
                               "redirect= cannot go with it");
    // A redirect without status= passes, and so does one with status=301; with status=200 it is
    // refused.
    if (!rule.redirect.empty() && rule.status && (*rule.status < 300 || *rule.status > 399))
        throw FaultSyntaxError("redirect= goes with a status between 300 and 399");
    return rule;
}

// The caller has matched "tls=", so the value starts at offset 4.
TlsMode ParseTls(std::string_view word)
{
    const std::string_view value = word.substr(4);
    if (value == "normal")
        return TlsMode::Normal;
    if (value == "untrusted")
        return TlsMode::Untrusted;
    if (value == "wrong-name")
        return TlsMode::WrongName;
    if (value == "expired")
        return TlsMode::Expired;
    throw FaultSyntaxError("tls= takes normal, untrusted, wrong-name or expired, not '" + std::string(value) + "'");
}

} // namespace

const char* const kFaultsHelp = R"(Fault switches (faults file and POST /__control/faults; one rule a line,
'#' starts a comment line):
  PATH SWITCH [SWITCH ...]
      PATH is matched against the request path without its query: exactly,
      or as a prefix when it ends in '*' ('*' alone matches every path). The
      first matching rule decides. Paths under /__control/ and /demo/ are
      never faulted.
      status=N     answer with status N (100-599) and a short page naming it
      delay=MS     wait MS milliseconds (at most 600000) before answering
      fill=N       replace the body by N bytes of filler ('x')
      no-length    send no Content-Length; the close ends the body
      length=N     announce Content-Length N, send the real body, close
      extra=N      announce the real length, send N bytes more, close
      truncate=N   announce the real length, send only its first N bytes, close
      reset        reset the connection (TCP RST) before any response
      stall        read the request and never answer; the connection is held
                   until the client closes it or the bank stops (at most 600 s)
      redirect=URL answer 302 (or the 3xx of status=) with Location: URL, an
                   absolute http:// or https:// URL
      code=CODE    answer a service request (POST /per/cfcacomm.do) with the
                   service's error form, CODE (e.g. ER05) and a message, without
                   handing it to the service; other requests are unaffected
      A rule takes at most one of no-length, length=, extra=, truncate=,
      reset, stall; status=, fill= and redirect= do not go with reset or stall;
      code= goes with none of reset, stall, status=, fill=, redirect=.
  type=NNNN SWITCH [SWITCH ...]
      The same switches for service requests of message type NNNN only, e.g.
      "type=5013 code=ER05" or "type=5002 reset".
  tls=normal|untrusted|wrong-name|expired
      Certificate that the HTTPS ports present in new handshakes: the test
      PKI's server certificate, one for the same names issued by the rogue
      root (untrusted), one of the test root for wrong.varden.test only, or
      the test PKI's server certificate whose validity ended (expired).
      Open connections made with another certificate are closed without an
      answer when their next request arrives, so clients reconnect.
)";

// A type= rule matches only the service path with an equal message type, never by path alone.
// Otherwise a trailing '*' makes a prefix test: "/a*" matches "/a" and "/abc", and "*" leaves an
// empty prefix that matches every path. Without a '*' the path must be equal.
bool FaultRule::Matches(std::string_view path, std::string_view type) const
{
    if (!messageType.empty())
        return path == kServicePath && type == messageType;
    if (!pattern.empty() && pattern.back() == '*')
        return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    return path == pattern;
}

// Switches are written in a fixed order (status, delay, fill, framing, redirect, code), so "fill=3
// status=500" comes back as "status=500 fill=3". ParseRule accepts any order, so the text reads
// back to the same rule.
std::string FaultRule::ToString() const
{
    std::string text = pattern;
    if (status)
        text += " status=" + std::to_string(*status);
    if (delayMs)
        text += " delay=" + std::to_string(*delayMs);
    if (fill)
        text += " fill=" + std::to_string(*fill);
    switch (framing) {
    case Framing::Normal:
        break;
    case Framing::NoLength:
        text += " no-length";
        break;
    case Framing::WrongLength:
        text += " length=" + std::to_string(amount);
        break;
    case Framing::Extra:
        text += " extra=" + std::to_string(amount);
        break;
    case Framing::Truncate:
        text += " truncate=" + std::to_string(amount);
        break;
    case Framing::Reset:
        text += " reset";
        break;
    case Framing::Stall:
        text += " stall";
        break;
    }
    if (!redirect.empty())
        text += " redirect=" + redirect;
    if (!code.empty())
        text += " code=" + code;
    return text;
}

std::string_view TlsModeName(TlsMode mode)
{
    switch (mode) {
    case TlsMode::Normal:
        return "normal";
    case TlsMode::Untrusted:
        return "untrusted";
    case TlsMode::WrongName:
        return "wrong-name";
    case TlsMode::Expired:
        return "expired";
    }
    // Reached only for a value outside the enum's named members.
    return "normal";
}

// Text over kMaxFaultsText is refused before any line is read. A '\r' before '\n' is dropped. A
// final line without a newline is still read, and a trailing newline adds no empty line because
// the loop stops on empty text.
FaultSet FaultSet::Parse(std::string_view text)
{
    if (text.size() > kMaxFaultsText)
        throw FaultSyntaxError("the fault text is larger than " + std::to_string(kMaxFaultsText) + " bytes");
    FaultSet set;
    bool tlsGiven = false;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted for blank and comment lines too, so "line N" in an error points at the right
        // line of the file.
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::vector<std::string_view> words = SplitWords(line);
        // Only a first word starting with '#' makes a comment. A '#' later on a line is part of a
        // word and reaches ApplySwitch.
        if (words.empty() || words[0].front() == '#')
            continue;
        try {
            if (words[0].starts_with("tls=")) {
                if (words.size() != 1)
                    throw FaultSyntaxError("tls= stands alone on its line");
                if (tlsGiven)
                    throw FaultSyntaxError("tls= given twice");
                tlsGiven = true;
                set.tls = ParseTls(words[0]);
            } else {
                set.rules.push_back(ParseRule(words));
            }
        } catch (const FaultSyntaxError& error) {
            // The first bad line ends the parse with its number prefixed; no partial set is
            // returned.
            throw FaultSyntaxError("line " + std::to_string(lineNumber) + ": " + error.what());
        }
    }
    return set;
}

// Rules are tried in the order written. The pointer points into `rules` and is valid only while
// this set lives.
const FaultRule* FaultSet::Match(std::string_view path, std::string_view type) const
{
    for (const FaultRule& rule : rules) {
        if (rule.Matches(path, type))
            return &rule;
    }
    return nullptr;
}

std::string FaultSet::ToString() const
{
    std::string text;
    // tls=normal is the default and is left out; Parse restores it when there is no tls= line.
    if (tls != TlsMode::Normal)
        text += "tls=" + std::string(TlsModeName(tls)) + "\n";
    for (const FaultRule& rule : rules)
        text += rule.ToString() + "\n";
    return text;
}

std::string FaultSet::Describe() const
{
    if (Empty())
        return "no faults";
    std::string text;
    // Each entry begins with a newline, so a log line ending in ": " shows the entries on indented
    // lines below it.
    if (tls != TlsMode::Normal)
        text += "\n  tls=" + std::string(TlsModeName(tls));
    for (const FaultRule& rule : rules)
        text += "\n  " + rule.ToString();
    return text;
}

// Until the file or Replace supplies a set, the store holds an empty set with source "none".
FaultStore::FaultStore(std::filesystem::path file)
    : file_(std::move(file)), current_(std::make_shared<const FaultSet>())
{
}

std::optional<std::string> FaultStore::ReadFile() const
{
    try {
        // Reading one byte past the limit lets an oversized file reach Parse, which refuses it,
        // instead of being cut to a prefix that might parse.
        const bank::Bytes content = bank::ReadFilePrefix(file_, kMaxFaultsText + 1);
        return std::string(content.begin(), content.end());
    } catch (const bank::FileError&) {
        std::error_code error;
        // A failed read of a missing file means absent. If the file exists, the error is rethrown
        // so the caller keeps the set in force.
        if (!std::filesystem::exists(file_, error))
            return std::nullopt;
        throw;
    }
}

void FaultStore::ReloadIfChangedLocked()
{
    if (file_.empty())
        return;
    std::optional<std::string> content;
    try {
        content = ReadFile();
    } catch (const std::exception& error) {
        LogLine("faults: cannot read " + file_.string() + ", the faults in force stay: " + error.what());
        return;
    }
    const bool firstLook = !looked_;
    // The whole content is compared, not a file time. Unchanged content, absent both times
    // included, returns here without reparsing.
    if (looked_ && content == seen_)
        return;
    looked_ = true;
    // The content is recorded before parsing, so a refused file is not parsed and logged again on
    // every request until it changes.
    seen_ = content;
    const std::string source = "file " + file_.string();
    if (!content) {
        // A file that was never there leaves the control endpoint's set alone.
        if (!firstLook) {
            current_ = std::make_shared<const FaultSet>();
            source_ = source + " (removed)";
            LogLine("faults: " + file_.string() + " is gone; no faults in force");
        }
        return;
    }
    try {
        FaultSet set = FaultSet::Parse(*content);
        LogLine("faults: loaded " + file_.string() + ": " + set.Describe());
        current_ = std::make_shared<const FaultSet>(std::move(set));
        source_ = source;
    } catch (const std::exception& error) {
        LogLine("faults: " + file_.string() + " refused, the faults in force stay: " + error.what());
    }
}

// Each call takes the mutex and re-reads the file. A caller keeps its snapshot alive through the
// shared_ptr even if a new set is swapped in meanwhile.
std::shared_ptr<const FaultSet> FaultStore::Current()
{
    const std::lock_guard lock(mutex_);
    ReloadIfChangedLocked();
    return current_;
}

void FaultStore::Replace(FaultSet set, std::string source)
{
    const std::lock_guard lock(mutex_);
    // Take the file's present content as seen, so an unchanged file does not
    // override what was just set.
    if (!file_.empty()) {
        // A read error is ignored here. seen_ stays as it was, and a later Current() that still
        // cannot read the file logs the error and keeps this set.
        try {
            seen_ = ReadFile();
            looked_ = true;
        } catch (const std::exception&) {
        }
    }
    current_ = std::make_shared<const FaultSet>(std::move(set));
    source_ = std::move(source);
}

// Clearing goes through Replace, so it also marks the file's present content as seen.
void FaultStore::Clear(std::string source) { Replace(FaultSet{}, std::move(source)); }

// Reloads first, so the source named is the one behind the set Current() would return now.
std::string FaultStore::Source()
{
    const std::lock_guard lock(mutex_);
    ReloadIfChangedLocked();
    return source_;
}

} // namespace varden::bankserver
