// Looking at the GTK windows the program shows, from inside the test program:
// the texts of the widget tree, a screenshot of a window and whether it is
// really drawn. Runs on a virtual display (Xvfb); see run_with_display.sh.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace tarvo::test {

// The first mapped toplevel window that is a message dialog, or whose title
// is `title` when one is given; null when there is none.
GtkWidget* FindMappedWindow(const char* title = nullptr);

// Every label's text and every button's label below widget, in tree order,
// with whether any of them would read markup or mnemonics.
struct WidgetTexts {
    std::vector<std::string> labels;
    std::vector<std::string> buttons;
    bool anyMarkup = false;
    bool anyMnemonic = false;
};
WidgetTexts CollectTexts(GtkWidget* widget);

// The first widget of `type` below widget (itself included), or null.
GtkWidget* FindDescendant(GtkWidget* widget, GType type);

// What the window shows now, as a screenshot taken from the display.
struct Shot {
    int width = 0, height = 0;
    double background = 0;  // share of the most common colour
    double dark = 0;        // share of dark pixels (text)
    double accent = 0;      // share of clearly blue pixels (a filled progress bar)
    bool light = false;     // the most common colour is light (a themed window)
};
// Takes the screenshot, saves it as PNG at path when path is not empty, and
// measures it. width 0 when the window cannot be captured.
Shot TakeShot(GtkWidget* window, const std::string& path);

// A window is drawn when its themed background fills most of it and text
// stands on it.
inline bool LooksDrawn(const Shot& s) {
    return s.width > 100 && s.height > 40 && s.light && s.background > 0.4 && s.dark > 0.002;
}

// Where screenshots go: $TARVO_SCREENSHOT_DIR (beside the test log), else
// the working folder.
std::string ScreenshotPath(const std::string& name);

}  // namespace tarvo::test
