// Alerts as GTK 3 message dialogs and progress as a small window with a bar.
// Built as a module of its own, loaded when the first alert is shown, so that
// a launch that asks nothing never loads GTK.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/alert_presenters.h"
#include "platform/utf8.h"

namespace tarvo::alerts::detail {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Enough rounds to map, lay out and paint a small window, bounded so that a
// source that is always ready cannot keep us here.
constexpr int kMaxPumpRounds = 200;

// Lets GTK map, draw or unmap what changed. Queued work is held by the caller.
void Pump() {
    for (int i = 0; i < kMaxPumpRounds && gtk_events_pending(); ++i) {
        gtk_main_iteration_do(FALSE);
    }
}

std::string Size(uint64_t bytes) {
    gchar* text = g_format_size(bytes);
    std::string out(text);
    g_free(text);
    return out;
}

class Gtk : public Presenter {
  public:
    std::optional<int> Show(const Alert& alert) override {
        const GtkMessageType type =
            alert.style == Style::Warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        // "%s": the texts are never taken as a format, and message dialogs
        // set them as plain text, never as markup.
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                   utf8::MakeValid(alert.text).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), utf8::MakeValid(alert.title).c_str());
        if (!alert.informative.empty()) {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                     utf8::MakeValid(alert.informative).c_str());
        }
        for (size_t i = 0; i < alert.buttons.size(); ++i) {
            GtkWidget* button =
                gtk_dialog_add_button(GTK_DIALOG(dialog), utf8::MakeValid(alert.buttons[i]).c_str(),
                                      static_cast<gint>(i));
            // An underscore in a button title is a character, not a mnemonic.
            gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        }
        const int defaultButton = alert.buttons.size() == 1 ? 0 : alert.defaultButton;
        if (defaultButton >= 0 && static_cast<size_t>(defaultButton) < alert.buttons.size()) {
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultButton);
        }
        // We have no main window to be transient for: keep the alert where
        // the user sees it.
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        Pump();
        return response >= 0 ? response : -1;
    }

    // A message dialog with the certificate's details in a grid below the
    // explanation; the accept button is the default.
    std::optional<int> ShowTrustPanel(const trustpanel::Panel& panel) override {
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                   "%s", utf8::MakeValid(panel.message).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), utf8::MakeValid(panel.title).c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 utf8::MakeValid(panel.informative).c_str());
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
        gint row = 0;
        for (const auto& [label, value] : trustpanel::DetailLines(panel.certificate)) {
            // gtk_label_new sets plain text: no markup, no mnemonics.
            GtkWidget* name = gtk_label_new(label.c_str());
            GtkWidget* text = gtk_label_new(utf8::MakeValid(value).c_str());
            gtk_label_set_xalign(GTK_LABEL(name), 1);
            gtk_label_set_xalign(GTK_LABEL(text), 0);
            gtk_label_set_selectable(GTK_LABEL(text), TRUE);
            gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
            gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
            gtk_grid_attach(GTK_GRID(grid), name, 0, row, 1, 1);
            gtk_grid_attach(GTK_GRID(grid), text, 1, row, 1, 1);
            ++row;
        }
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_start(GTK_BOX(area), grid, FALSE, FALSE, 8);
        gtk_widget_show_all(grid);

        GtkWidget* refuse = gtk_dialog_add_button(
            GTK_DIALOG(dialog), utf8::MakeValid(panel.refuseButton).c_str(), GTK_RESPONSE_REJECT);
        GtkWidget* accept = gtk_dialog_add_button(
            GTK_DIALOG(dialog), utf8::MakeValid(panel.acceptButton).c_str(), GTK_RESPONSE_ACCEPT);
        gtk_button_set_use_underline(GTK_BUTTON(refuse), FALSE);
        gtk_button_set_use_underline(GTK_BUTTON(accept), FALSE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        Pump();
        if (response == GTK_RESPONSE_ACCEPT) {
            return 0;
        }
        return response == GTK_RESPONSE_REJECT ? 1 : -1;
    }

    bool BeginProgress(const std::string& fileName) override {
        const std::string name = utf8::MakeValid(fileName);
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(m_window);
        gtk_window_set_title(window, name.c_str());
        gtk_window_set_default_size(window, 420, -1);
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        gtk_container_set_border_width(GTK_CONTAINER(m_window), 16);
        // Closing the window hides it; the download goes on.
        g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
        GtkWidget* label = gtk_label_new(name.c_str());
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        m_bar = gtk_progress_bar_new();
        gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(m_bar), TRUE);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), m_bar, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(m_window), box);

        m_bytes = 0;
        m_total = -1;
        Draw();
        gtk_widget_show_all(m_window);
        Pump();
        return true;
    }

    void UpdateProgress(uint64_t bytes, int64_t total) override {
        m_bytes = bytes;
        m_total = total;
        const bool done = total >= 0 && bytes >= static_cast<uint64_t>(total);
        if (m_window != nullptr &&
            (done || std::chrono::steady_clock::now() - m_drawn >= kRedrawInterval)) {
            Draw();
            Pump();
        }
    }

    void EndProgress() override {
        if (m_window != nullptr) {
            gtk_widget_destroy(m_window);
            m_window = nullptr;
            m_bar = nullptr;
            Pump();
        }
    }

  private:
    void Draw() {
        GtkProgressBar* bar = GTK_PROGRESS_BAR(m_bar);
        std::string text = Size(m_bytes);
        if (m_total > 0) {
            const double fraction =
                std::min(1.0, static_cast<double>(m_bytes) / static_cast<double>(m_total));
            gtk_progress_bar_set_fraction(bar, fraction);
            text += " / " + Size(static_cast<uint64_t>(m_total));
        } else {
            gtk_progress_bar_pulse(bar);
        }
        gtk_progress_bar_set_text(bar, text.c_str());
        m_drawn = std::chrono::steady_clock::now();
    }

    GtkWidget* m_window = nullptr;
    GtkWidget* m_bar = nullptr;
    uint64_t m_bytes = 0;
    int64_t m_total = -1;
    std::chrono::steady_clock::time_point m_drawn;
};

}  // namespace

}  // namespace tarvo::alerts::detail

// The module's one entry point (see alert_gtk_loader.cpp): the dialogs, or
// null when GTK cannot open the display. Called once.
extern "C" __attribute__((visibility("default"))) tarvo::alerts::detail::Presenter*
TarvoGtkPresenter() {
    // The rest of the program runs in the C locale; showing an alert must
    // not change how it converts text.
    gtk_disable_setlocale();
    if (gtk_init_check(nullptr, nullptr) != TRUE) {
        return nullptr;
    }
    return new tarvo::alerts::detail::Gtk;
}
