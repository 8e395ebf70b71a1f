/*
 * Turns a launch string into a printable report. It parses the string with the same dictionary
 * fill the launcher uses, lists each held parameter with its value escaped onto one line and the
 * token masked, then runs the validator chosen by the request's action. RunExplainCommand wraps
 * this for the command line and maps the outcome to an exit status. EscapeForLine walks the bytes
 * and uses the launch-string UTF-8 check to tell well-formed multi-byte characters from stray
 * bytes.
 */
#include "launch/explain.h"

#include <cstring>
#include <memory>

#include <strings.h>

#include "launch/launchstring.h"
#include "launch/orvelcmd.h"
#include "launch/paramvalidator.h"

namespace tarvo::launch {

namespace {

constexpr const char* kHex = "0123456789ABCDEF";

// One byte as four characters, high nibble first: 0x1B becomes "\x1B".
void AppendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

void AppendUnicodeEscape(std::string& out, unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(cp >> shift) & 0x0F];
    }
}

// Length of the well-formed UTF-8 sequence at pos, or 0.
size_t Utf8SequenceAt(std::string_view s, size_t pos) {
    // Tries lengths 2, 3 and 4, shortest first, and returns the first one IsValidUtf8 accepts.
    // Lengths that would run past the end are not tried.
    for (size_t size = 2; size <= 4 && pos + size <= s.size(); ++size) {
        if (IsValidUtf8(s.substr(pos, size))) {
            return size;
        }
    }
    return 0;
}

}  // namespace

std::string_view StripUrlPrefix(std::string_view text) {
    const size_t n = std::strlen(kUrlPrefix);
    // strncasecmp reads n bytes from data(), which need not be NUL-terminated; the size test first
    // guarantees n bytes exist.
    if (text.size() >= n && ::strncasecmp(text.data(), kUrlPrefix, n) == 0) {
        text.remove_prefix(n);
    }
    return text;
}

std::string EscapeForLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    if (b < 0x20 || b == 0x7F) {
                        AppendHexByte(out, b);
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        const size_t size = Utf8SequenceAt(text, i);
        if (size == 0) {
            AppendHexByte(out, b);
            ++i;
            continue;
        }
        // Decode to spot the code points that end a line in some viewers.
        unsigned cp = b & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < size; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // C1 controls arrive as C2 80 to C2 9F. The line and paragraph separators arrive as E2 80
        // A8 and E2 80 A9.
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            AppendUnicodeEscape(out, cp);
        } else {
            out.append(text.substr(i, size));
        }
        i += size;
    }
    return out;
}

bool ExplainLaunchRequest(std::string_view text, std::string& report) {
    report.clear();
    CmdLine cmd;
    LaunchValues launchValues;
    RetrieveParamsAndFillDictionary(StripUrlPrefix(text), launchValues, cmd);

    for (const auto& [id, value] : cmd.Values()) {
        report += cmd.KeyName(id);
        report += '=';
        // The token is masked whatever its value, even an empty one.
        if (id == PARAM_SERVERTOKENS) {
            report += kMaskedToken;
        } else {
            report +=
                EscapeForLine(std::string_view(value.str(), static_cast<size_t>(value.len())));
        }
        report += '\n';
    }

    // The same steps the launcher takes before acting on a request.
    DSStr action;
    cmd.GetAppAction(action);
    ParamValidatorFactory factory(&cmd);
    const std::unique_ptr<ParamValidator> validator(factory.GetCmdValidator(action));
    bool valid = false;
    // Defaults to the factory's message, so an action with no validator still reports a reason
    // after "invalid: ".
    const DSStr* reason = &factory.GetFailureMessage();
    if (validator) {
        valid = validator->Validate();
        reason = &validator->GetFailureMessage();
    }
    if (valid) {
        report += "valid\n";
    } else {
        report += "invalid: ";
        report +=
            EscapeForLine(std::string_view(reason->str(), static_cast<size_t>(reason->len())));
        report += '\n';
    }
    return valid;
}

int RunExplainCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "TarvoApplicationLauncher";
    // Exactly three arguments: the program, the flag and the text. "--explain" alone gives the
    // usage line and status 2.
    if (argc != 3 || std::strcmp(argv[1], "--explain") != 0) {
        std::fprintf(err, "usage: %s --explain LAUNCH_STRING_OR_URL\n", program);
        return kExplainUsage;
    }
    std::string report;
    const bool valid = ExplainLaunchRequest(argv[2], report);
    // Written with fwrite, not printf, so a '%' in a parameter value is not read as a format.
    std::fwrite(report.data(), 1, report.size(), out);
    std::fflush(out);
    return valid ? kExplainValid : kExplainInvalid;
}

}  // namespace tarvo::launch
