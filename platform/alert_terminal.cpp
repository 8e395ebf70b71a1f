// Alerts and progress on the controlling terminal, for sessions without a
// display. Only /dev/tty is used: standard input and output may belong to a
// browser's message channel.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/alert_presenters.h"
#include "platform/alert_text.h"

namespace tarvo::alerts::detail {

namespace {

// A line longer than this is not an answer; the rest of it is read and dropped.
constexpr size_t kMaxLine = 64;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line without its line feed; false at end of input or on an error.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        if (line.size() <= kMaxLine) {
            line += c;
        }
    }
}

std::string Trimmed(const std::string& line) {
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return {};
    }
    return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

// The button index a typed line names; -1 when it names none.
int ParseAnswer(const std::string& typed, size_t buttons) {
    if (typed.empty() && buttons == 1) {
        return 0;
    }
    if (typed.empty() || typed.size() > 3 ||
        typed.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    const size_t number = std::stoul(typed);
    return number >= 1 && number <= buttons ? static_cast<int>(number - 1) : -1;
}

std::string Size(uint64_t bytes) {
    gchar* text = g_format_size(bytes);
    std::string out(text);
    g_free(text);
    return out;
}

class Terminal : public Presenter {
  public:
    std::optional<int> Show(const Alert& alert) override {
        const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        const size_t count = alert.buttons.size();
        std::string text = "\n";
        if (!alert.title.empty() && alert.title != alert.text) {
            text += "== " + EscapeControls(alert.title, true) + " ==\n";
        }
        text += EscapeControls(alert.text, false) + "\n";
        if (!alert.informative.empty()) {
            text += "\n" + EscapeControls(alert.informative, false) + "\n";
        }
        text += "\n";
        for (size_t i = 0; i < count; ++i) {
            text +=
                "  " + std::to_string(i + 1) + ") " + EscapeControls(alert.buttons[i], true) + "\n";
        }
        const std::string prompt =
            count == 1 ? "Press Enter: " : "Choose 1-" + std::to_string(count) + ": ";
        int answer = -1;
        std::string line;
        bool ok = WriteAll(fd, text + prompt);
        while (ok && ReadLine(fd, line)) {
            answer = ParseAnswer(Trimmed(line), count);
            if (answer >= 0) {
                break;
            }
            ok = WriteAll(fd, prompt);
        }
        if (answer < 0) {
            WriteAll(fd, "\n");  // end of input: leave the shell prompt on its own line
        }
        close(fd);
        return answer;
    }

    // The alert's prompt, with the certificate's lines below the explanation.
    std::optional<int> ShowTrustPanel(const trustpanel::Panel& panel) override {
        Alert alert;
        alert.title = panel.title;
        alert.text = panel.message;
        alert.informative = panel.informative + "\n";
        for (const auto& [label, value] : trustpanel::DetailLines(panel.certificate)) {
            // One line each, whatever the certificate's fields hold.
            alert.informative += "\n" + label + ": " + EscapeControls(value, true);
        }
        alert.buttons = {panel.acceptButton, panel.refuseButton};
        alert.defaultButton = 0;
        return Show(alert);
    }

    bool BeginProgress(const std::string& fileName) override {
        m_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0) {
            return false;
        }
        m_name = EscapeControls(fileName, true);
        m_bytes = 0;
        m_total = -1;
        m_width = 0;
        Draw();
        return true;
    }

    void UpdateProgress(uint64_t bytes, int64_t total) override {
        m_bytes = bytes;
        m_total = total;
        if (std::chrono::steady_clock::now() - m_drawn >= kRedrawInterval) {
            Draw();
        }
    }

    void EndProgress() override {
        if (m_fd >= 0) {
            Draw();
            WriteAll(m_fd, "\n");
            close(m_fd);
            m_fd = -1;
        }
    }

  private:
    // The one progress line, redrawn in place; padded so a shorter line wipes
    // a longer one.
    void Draw() {
        std::string line = m_name + "  " + Size(m_bytes);
        if (m_total >= 0) {
            line += " / " + Size(static_cast<uint64_t>(m_total));
            if (m_total > 0) {
                const auto percent = static_cast<unsigned>(
                    static_cast<long double>(std::min<uint64_t>(m_bytes, m_total)) * 100 / m_total);
                line += "  " + std::to_string(percent) + "%";
            }
        }
        const size_t width = line.size();
        if (width < m_width) {
            line.append(m_width - width, ' ');
        }
        m_width = width;
        WriteAll(m_fd, "\r" + line);
        m_drawn = std::chrono::steady_clock::now();
    }

    int m_fd = -1;
    std::string m_name;
    uint64_t m_bytes = 0;
    int64_t m_total = -1;
    size_t m_width = 0;
    std::chrono::steady_clock::time_point m_drawn;
};

}  // namespace

Presenter* TerminalPresenter() {
    static Terminal* terminal = new Terminal;
    return terminal;
}

}  // namespace tarvo::alerts::detail
