// Launch strings come from web pages: any bytes at all may arrive. Each input
// is tried twice, as the launch string itself (mostly rejected by the strict
// decoder) and wrapped in Base64 (so the scanner, the command model and the
// validators see it as decoded text).
//
// Invariants beyond "no crash": the diagnostic report never shows a session
// token, keeps one parameter per line, and agrees with the validator; masking
// the decoded text for the log leaves no token value behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/base64.h"
#include "launch/explain.h"
#include "launch/launchstring.h"
#include "launch/orvelcmd.h"
#include "launch/paramvalidator.h"

namespace {

using namespace tarvo::launch;

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::string Encode(std::string_view bytes) {
    const int n = static_cast<int>(bytes.size());
    std::string out(static_cast<size_t>(DSUtilEncode64Size(n)), '\0');
    Require(DSUtilEncode64(bytes.data(), n, out.data(), static_cast<int>(out.size())) == 0,
            "encoding fits its own size");
    out.resize(out.size() - 1);
    return out;
}

bool IsTokenKey(const std::string& key) {
    if (key.size() != 12) {
        return false;
    }
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] + 32) : key[i];
        if (c != "servertokens"[i]) {
            return false;
        }
    }
    return true;
}

void CheckMasking(std::string_view launch) {
    std::string text;
    if (!DecodeLaunchString(launch, text)) {
        return;
    }
    const auto items = ScanLaunchText(text);
    for (const LaunchItem& item : items) {
        Require(IsValidUtf8(item.key) && IsValidUtf8(item.value), "items stay UTF-8");
    }
    const std::string masked = MaskServerTokens(text, items);
    const auto again = ScanLaunchText(masked);
    Require(again.size() == items.size(), "masking keeps the items");
    for (const LaunchItem& item : again) {
        Require(!IsTokenKey(item.key) || item.value == kMaskedToken,
                "masked log text hides tokens");
    }
}

bool ValidateLikeTheLauncher(CmdLine& cmd) {
    DSStr action;
    cmd.GetAppAction(action);
    ParamValidatorFactory factory(&cmd);
    const std::unique_ptr<ParamValidator> validator(factory.GetCmdValidator(action));
    return validator && validator->Validate();
}

void Exercise(std::string_view input) {
    // The diagnostic mode also takes whole URLs; decode what it decodes.
    const std::string_view launch = StripUrlPrefix(input);
    CmdLine cmd;
    LaunchValues values;
    RetrieveParamsAndFillDictionary(launch, values, cmd);
    const bool valid = ValidateLikeTheLauncher(cmd);

    // Every single check, whatever the action.
    ParamValidator all(&cmd);
    all.ValidateAppId();
    all.ValidateAppAction();
    all.ValidateLaunchParamsURL();
    all.ValidateHost();
    all.ValidateSrvMd5();
    all.ValidateServerToken();
    all.ValidateUserAgent();
    all.ValidateLocale();
    all.ValidateServerVersion();
    all.ValidateTimeStamp();

    unsigned long stamp = 0;
    cmd.GetTimeStamp(stamp);
    DSStr text;
    cmd.GetBrowserString(text);
    if (cmd.GetAppId(text)) {
        cmd.GetAppIdMappedDetailedString(text.str());
    }

    std::string report;
    Require(ExplainLaunchRequest(input, report) == valid, "report agrees with the validator");
    size_t lines = 0;
    size_t start = 0;
    std::string_view last;
    while (start < report.size()) {
        const size_t end = report.find('\n', start);
        Require(end != std::string::npos, "report ends with a line break");
        const std::string_view line(report.data() + start, end - start);
        for (const char c : line) {
            Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no control characters");
        }
        if (line.substr(0, 13) == "ServerTokens=") {
            Require(line == "ServerTokens=xxxx", "token masked in report");
        }
        last = line;
        ++lines;
        start = end + 1;
    }
    Require(lines == cmd.Values().size() + 1, "one line per parameter plus the verdict");
    Require(valid ? last == "valid" : last.substr(0, 9) == "invalid: ", "verdict line");

    CheckMasking(launch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Exercise(bytes);
    Exercise(Encode(bytes));
    return 0;
}
