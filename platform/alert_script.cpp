// The scripted presenter: answers from a file, a transcript of everything
// shown. Compiled into builds with test hooks only, so that no installed
// program can have its alerts answered by its environment.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "platform/alert_presenters.h"
#include "platform/alert_text.h"
#include "platform/text.h"

namespace tarvo::alerts::detail {

namespace {

constexpr const char* kModule = "alerts";
constexpr const char* kAnswersVariable = "TARVO_TEST_ALERT_ANSWERS";
constexpr const char* kTranscriptVariable = "TARVO_TEST_ALERT_TRANSCRIPT";
// Reading stops once this much is held; the last read may still add up to one more 4096-byte
// buffer, and the rest of the file is never read.
constexpr size_t kMaxScriptBytes = 1 << 20;
// A transcript step every 1 MiB when the total is unknown.
constexpr uint64_t kUnknownTotalStep = 1 << 20;

// An unset variable reads as empty, so every caller treats unset and set-but-empty alike.
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Strips spaces, tabs and carriage returns at both ends, so a script with CRLF line ends yields
// "1" and not "1\r"; a line of only those characters becomes empty.
std::string Trimmed(const std::string& line) {
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return {};
    }
    return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

// One answer per non-empty line, in file order; lines starting with '#' after trimming are
// comments. A file that cannot be opened yields no answers, so every alert then ends as closed.
std::vector<std::string> ReadAnswers(const std::string& path) {
    std::vector<std::string> answers;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot open the alert script %s: %s", path.c_str(),
              std::strerror(errno));
        return answers;
    }
    std::string content;
    char buffer[4096];
    ssize_t n;
    // A read error ends reading as end of file does; what was read so far is still split into
    // answers.
    while (content.size() < kMaxScriptBytes && (n = read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    while (start < content.size()) {
        // A last line without a line feed still counts: end falls back to the content's end. E.g.
        // "  2 \r\n# c\n\naccept" gives the answers "2" and "accept".
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string line = Trimmed(content.substr(start, end - start));
        if (!line.empty() && line[0] != '#') {
            answers.push_back(line);
        }
        start = end + 1;
    }
    return answers;
}

// The answer as a button index; -1 for "close" and for a number naming no
// button (logged: the script is wrong).
int AnswerIndex(const std::string& answer, size_t buttons) {
    if (answer == "close") {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    // strtoul alone would take a sign (wrapping "-1" to a huge value) and trailing text, so the
    // checks reject each: "2x" leaves end on 'x', "-1" and "+1" fail on the first character, and
    // "0" is below 1.
    const unsigned long number = std::strtoul(answer.c_str(), &end, 10);
    if (errno != 0 || end == answer.c_str() || *end != '\0' || answer[0] == '-' ||
        answer[0] == '+' || number < 1 || number > buttons) {
        DSLOG(DSLOG_ERROR, kModule, "Scripted answer \"%s\" names no button of this alert",
              answer.c_str());
        return -1;
    }
    // Scripted numbers count from 1: "3" with three buttons gives index 2.
    return static_cast<int>(number - 1);
}

// One answer list and one cursor serve alerts and trust panels alike, so a script answers them in
// the order they are shown; progress calls only write to the transcript.
class Script : public Presenter {
  public:
    // Re-reads the answers when the variable names another file.
    void Refresh() {
        const std::string path = Variable(kAnswersVariable);
        // The same path keeps the cursor, so answers are used up across alerts; a new or empty
        // path starts again from the first answer. A file changed under the same path is not
        // re-read.
        if (path != m_answersPath) {
            m_answersPath = path;
            m_answers = path.empty() ? std::vector<std::string>{} : ReadAnswers(path);
            m_next = 0;
        }
    }

    std::optional<int> Show(const Alert& alert) override {
        // Each record is a block of "key: value" lines closed by a blank line; escaping layout
        // keeps every value on its one line.
        std::string record = "alert\n";
        record += alert.style == Style::Warning ? "style: warning\n" : "style: informational\n";
        record += "title: " + EscapeControls(alert.title, true) + "\n";
        record += "text: " + EscapeControls(alert.text, true) + "\n";
        record += "informative: " + EscapeControls(alert.informative, true) + "\n";
        for (size_t i = 0; i < alert.buttons.size(); ++i) {
            record += "button " + std::to_string(i + 1) + ": " +
                      EscapeControls(alert.buttons[i], true) + "\n";
        }
        int index = -1;
        // Each shown alert uses up one answer, even an invalid one, so a wrong line does not shift
        // the answers of later alerts.
        if (m_next < m_answers.size()) {
            index = AnswerIndex(m_answers[m_next++], alert.buttons.size());
        } else {
            DSLOG(DSLOG_WARNING, kModule, "No scripted answer left for alert \"%s\"",
                  alert.informative.c_str());
        }
        // The transcript shows the 1-based number actually returned, or "close" for -1.
        record += "answer: " + (index >= 0 ? std::to_string(index + 1) : std::string("close"));
        record += "\n\n";
        Append(record);
        return index;
    }

    std::optional<int> ShowTrustPanel(const trustpanel::Panel& panel) override {
        std::string record = "trust panel\n";
        record += "title: " + EscapeControls(panel.title, true) + "\n";
        record += "text: " + EscapeControls(panel.message, true) + "\n";
        record += "informative: " + EscapeControls(panel.informative, true) + "\n";
        // Detail labels become lower-case keys, one line per detail.
        for (const auto& [label, value] : trustpanel::DetailLines(panel.certificate)) {
            record += text::AsciiLower(label) + ": " + EscapeControls(value, true) + "\n";
        }
        record += "button 1: " + EscapeControls(panel.acceptButton, true) + "\n";
        record += "button 2: " + EscapeControls(panel.refuseButton, true) + "\n";
        int index = -1;
        if (m_next < m_answers.size()) {
            // "accept" and "refuse" name the panel's buttons as 1 and 2 do.
            const std::string& answer = m_answers[m_next++];
            // AnswerIndex with two buttons still takes "1" and "2"; anything else returns -1, as a
            // closed panel does.
            index = answer == "accept" ? 0 : answer == "refuse" ? 1 : AnswerIndex(answer, 2);
        } else {
            DSLOG(DSLOG_WARNING, kModule, "No scripted answer left for the trust panel");
        }
        record += "answer: " + (index >= 0 ? std::to_string(index + 1) : std::string("close"));
        record += "\n\n";
        Append(record);
        return index;
    }

    // Resets the step state so the first update of a new download is always recorded.
    bool BeginProgress(const std::string& fileName) override {
        m_bytes = 0;
        m_total = -1;
        m_lastBytes = 0;
        m_recorded = false;
        Append("progress begin: " + EscapeControls(fileName, true) + "\n");
        return true;
    }

    // A step when the whole percentage moves (or every MiB without a total),
    // so a large download leaves a short, rising record.
    void UpdateProgress(uint64_t bytes, int64_t total) override {
        m_bytes = bytes;
        m_total = total;
        // With total 1000, updates from 0 to 9 bytes keep Percent at 0 and write nothing; at 10 it
        // becomes 1 and a step is written. A total of 0 or less takes the MiB branch, so Percent
        // never divides by zero.
        const bool step = total > 0 ? Percent(bytes, total) != Percent(m_lastBytes, total)
                                    : bytes / kUnknownTotalStep != m_lastBytes / kUnknownTotalStep;
        // The first update is always written, even at 0 bytes.
        if (!m_recorded || step) {
            m_recorded = true;
            m_lastBytes = bytes;
            Append("progress: " + Step(bytes, total) + "\n");
        }
    }

    // Writes the last values seen; with no update since BeginProgress that is "0 of -1".
    void EndProgress() override { Append("progress end: " + Step(m_bytes, m_total) + "\n"); }

  private:
    static uint64_t Percent(uint64_t bytes, int64_t total) {
        // long double keeps bytes * 100 from overflowing 64 bits; callers pass only a total above
        // 0.
        return static_cast<uint64_t>(static_cast<long double>(bytes) * 100 / total);
    }

    static std::string Step(uint64_t bytes, int64_t total) {
        return std::to_string(bytes) + " of " + std::to_string(total);
    }

    // One write per record, so records of separate processes never mix.
    static void Append(const std::string& record) {
        // The variable is read at each write, so setting or clearing it takes effect at once;
        // unset, nothing is written.
        const std::string path = Variable(kTranscriptVariable);
        if (path.empty()) {
            return;
        }
        // O_APPEND puts each single write at the file's end; the 0600 mode applies only when the
        // file is created.
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 ||
            write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
            DSLOG(DSLOG_ERROR, kModule, "Cannot append to the alert transcript %s: %s",
                  path.c_str(), std::strerror(errno));
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    std::string m_answersPath;
    std::vector<std::string> m_answers;
    // Index of the next unused answer; reset only when the answers path changes.
    size_t m_next = 0;
    uint64_t m_bytes = 0;
    int64_t m_total = -1;
    // Bytes at the last recorded step, the base each update is compared with.
    uint64_t m_lastBytes = 0;
    // False until the first update after BeginProgress is written.
    bool m_recorded = false;
};

}  // namespace

// Null when neither variable is set, so callers fall through to GTK or the terminal; otherwise the
// one Script, made on first use and never freed, its answers path checked again on each call.
Presenter* ScriptPresenter() {
    if (Variable(kAnswersVariable).empty() && Variable(kTranscriptVariable).empty()) {
        return nullptr;
    }
    static Script* script = new Script;
    script->Refresh();
    return script;
}

}  // namespace tarvo::alerts::detail
