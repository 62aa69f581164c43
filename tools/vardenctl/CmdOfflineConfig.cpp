// vardenctl offline-config show: the bank's offline configuration in
// "CustomEncrypt.dat".
#include "Cli.h"

#include "core/ServerConfig.h"
#include "platform/ProgramDir.h"

namespace cli {

namespace {

void PrintJson(const OfflineServerConfig& config)
{
    // Periods are written as reals and the other numbers as integers, following the field types
    // that ReadOfflineServerConfig fills.
    JsonWriter json;
    json.BeginObject()
        .Key(L"announcementPeriod").Real(config.AnnouncementPeriod)
        .Key(L"advertisementPeriod").Real(config.AdvertisementPeriod)
        .Key(L"faqPeriod").Number(config.FAQPeriod)
        .Key(L"certWarningSpan").Number(config.CertWarningSpan);
    json.Key(L"scoreStandards").BeginArray();
    // Each score band keeps its start and end points and its description in the three report
    // languages, written in the order sc, tc, en.
    for (const ScoreStandard& band : config.ScoreStandards) {
        json.BeginObject()
            .Key(L"startPoint").Number(band.StartPoint)
            .Key(L"endPoint").Number(band.EndPoint)
            .Key(L"scDesc").String(band.SCDesc)
            .Key(L"tcDesc").String(band.TCDesc)
            .Key(L"enDesc").String(band.ENDesc)
            .EndObject();
    }
    json.EndArray();
    json.Key(L"itemScoreWeights").BeginArray();
    for (const ItemScoreWeight& weight : config.ItemScoreWeights) {
        json.BeginObject()
            .Key(L"id").Number(weight.ID)
            .Key(L"warningWeight").Number(weight.WarningWeight)
            .Key(L"errorWeight").Number(weight.ErrorWeight)
            .EndObject();
    }
    json.EndArray();
    json.Key(L"trustedIps").BeginArray();
    for (const std::wstring& address : config.TrustedIPs) {
        json.String(address);
    }
    json.EndArray().EndObject();
    PrintLine(json.Text());
}

void PrintText(const OfflineServerConfig& config)
{
    // %g prints a period without trailing zeros, so 1.5 prints as 1.5 and 2.0 prints as 2.
    PrintLine(Format(L"AnnouncementPeriod   %g", static_cast<double>(config.AnnouncementPeriod)));
    PrintLine(Format(L"AdvertisementPeriod  %g", static_cast<double>(config.AdvertisementPeriod)));
    PrintLine(Format(L"FAQPeriod            %ld", static_cast<long>(config.FAQPeriod)));
    PrintLine(Format(L"CertWarningSpan      %ld", static_cast<long>(config.CertWarningSpan)));
    // Each list's heading carries its entry count, so an empty list still shows as a heading with
    // (0).
    PrintLine(Format(L"Score bands (%u):", static_cast<unsigned>(config.ScoreStandards.size())));
    for (const ScoreStandard& band : config.ScoreStandards) {
        // Points are padded to three columns. The English description comes first here, while the
        // JSON keeps the order sc, tc, en.
        PrintLine(Format(L"  %3ld-%3ld  %ls | %ls | %ls", static_cast<long>(band.StartPoint),
                         static_cast<long>(band.EndPoint), band.ENDesc, band.SCDesc, band.TCDesc));
    }
    PrintLine(Format(L"Item weights (%u):", static_cast<unsigned>(config.ItemScoreWeights.size())));
    for (const ItemScoreWeight& weight : config.ItemScoreWeights) {
        PrintLine(Format(L"  item %ld: warning %ld, error %ld", static_cast<long>(weight.ID),
                         static_cast<long>(weight.WarningWeight), static_cast<long>(weight.ErrorWeight)));
    }
    PrintLine(Format(L"Trusted addresses (%u):", static_cast<unsigned>(config.TrustedIPs.size())));
    for (const std::wstring& address : config.TrustedIPs) {
        PrintLine(L"  " + address);
    }
}

int RunOfflineConfig(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    // After --json is removed, exactly the one word "show" must remain. "show extra" and a missing
    // "show" are both usage errors.
    if (args.size() != 1 || args[0] != L"show") {
        return UsageError(kOfflineConfigCommand, L"expected 'offline-config show [--json]'");
    }
    OfflineServerConfig config{};
    const HRESULT hr = ReadOfflineServerConfig(&config);
    if (FAILED(hr)) {
        // The failure names the file's full path under the program directory, which is where the
        // message says the configuration was expected.
        return FailFile(hr, L"read the offline configuration", ProgramDirectory() + L"\\CustomEncrypt.dat");
    }
    if (bJson) {
        PrintJson(config);
    } else {
        PrintText(config);
    }
    return 0;
}

}  // namespace

const Command kOfflineConfigCommand = {
    L"offline-config",
    L"offline-config show [--json]  the bank's offline configuration (CustomEncrypt.dat)",
    RunOfflineConfig,
};

}  // namespace cli
