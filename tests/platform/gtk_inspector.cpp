/*
 * Lets display tests inspect live GTK widgets. FindMappedWindow picks a shown toplevel.
 * CollectTexts and FindDescendant walk a widget tree with gtk_container_forall, which also visits
 * internal children. TakeShot reads a window's pixels into colour statistics and can save them as
 * a PNG. RunDisplayTests is the test main, and it refuses to run without DISPLAY.
 */
#include "tests/platform/gtk_inspector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tests/platform/gtk_dialog_scenario.h"

#include <cstdlib>
#include <map>

namespace tarvo::test {

// A null title matches the first mapped message dialog; otherwise the title must match exactly.
// Unmapped windows are skipped. Only the list is freed, not the windows in it.
GtkWidget* FindMappedWindow(const char* title) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr && found == nullptr; l = l->next) {
        GtkWidget* window = GTK_WIDGET(l->data);
        if (!gtk_widget_get_mapped(window)) {
            continue;
        }
        const char* windowTitle = gtk_window_get_title(GTK_WINDOW(window));
        if (title != nullptr ? windowTitle != nullptr && std::string(windowTitle) == title
                             : GTK_IS_MESSAGE_DIALOG(window)) {
            found = window;
        }
    }
    g_list_free(windows);
    return found;
}

namespace {

// Invisible widgets are skipped together with everything under them. Buttons are recorded by label
// and not descended into, and a button without a text label adds "".
void Collect(GtkWidget* widget, WidgetTexts& texts) {
    if (!gtk_widget_get_visible(widget)) {
        return;
    }
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        texts.buttons.push_back(label != nullptr ? label : "");
        texts.anyMnemonic = texts.anyMnemonic || gtk_button_get_use_underline(GTK_BUTTON(widget));
        return;  // the button's own label is its title
    }
    if (GTK_IS_LABEL(widget)) {
        GtkLabel* label = GTK_LABEL(widget);
        texts.labels.push_back(gtk_label_get_text(label));
        texts.anyMarkup = texts.anyMarkup || gtk_label_get_use_markup(label);
        texts.anyMnemonic = texts.anyMnemonic || gtk_label_get_use_underline(label);
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                Collect(child, *static_cast<WidgetTexts*>(data));
            },
            &texts);
    }
}

struct Finder {
    GType type;
    GtkWidget* found;
};

// Depth-first preorder search that stops at the first match, which may be widget itself. A subtype
// of type also matches.
void Find(GtkWidget* widget, Finder& finder) {
    if (finder.found != nullptr) {
        return;
    }
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, finder.type)) {
        finder.found = widget;
        return;
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) { Find(child, *static_cast<Finder*>(data)); },
            &finder);
    }
}

}  // namespace

WidgetTexts CollectTexts(GtkWidget* widget) {
    WidgetTexts texts;
    Collect(widget, texts);
    return texts;
}

GtkWidget* FindDescendant(GtkWidget* widget, GType type) {
    Finder finder{type, nullptr};
    Find(widget, finder);
    return finder.found;
}

// Returns a zeroed Shot when the window is not realized or its pixels cannot be read. An empty
// path skips saving.
Shot TakeShot(GtkWidget* window, const std::string& path) {
    Shot shot;
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (gdkWindow == nullptr) {
        return shot;
    }
    const int width = gdk_window_get_width(gdkWindow);
    const int height = gdk_window_get_height(gdkWindow);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, width, height);
    if (pixbuf == nullptr) {
        return shot;
    }
    if (!path.empty()) {
        gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    }
    shot.width = gdk_pixbuf_get_width(pixbuf);
    shot.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    std::map<uint32_t, long> colours;
    long dark = 0, accent = 0;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            // Reads red, green and blue as the first three bytes of each pixel, stepping by the
            // row stride.
            const guchar* p = pixels + y * stride + x * channels;
            ++colours[(uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]];
            // Dark means a channel mean below 96, so (90,90,90) counts and (100,100,100) does not.
            if (p[0] + p[1] + p[2] < 3 * 96) {
                ++dark;
            }
            // Accent means blue exceeds red by more than 60, e.g. (40,90,200).
            if (p[2] > p[0] + 60) {
                ++accent;
            }
        }
    }
    const double total = double(shot.width) * shot.height;
    uint32_t common = 0;
    long commonCount = 0;
    // Map order is ascending, and the strict > means a tie goes to the lower colour value.
    for (const auto& [colour, count] : colours) {
        if (count > commonCount) {
            common = colour;
            commonCount = count;
        }
    }
    shot.background = commonCount / total;
    shot.dark = dark / total;
    shot.accent = accent / total;
    // Light means the most common colour has a channel mean above 180: (240,240,240) sums to 720,
    // which exceeds 540.
    shot.light = ((common >> 16) & 255) + ((common >> 8) & 255) + (common & 255) > 3 * 180;
    g_object_unref(pixbuf);
    return shot;
}

std::string ScreenshotPath(const std::string& name) {
    const char* dir = std::getenv("TARVO_SCREENSHOT_DIR");
    // An unset or empty variable falls back to the current directory.
    return (dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string(".")) + "/" + name;
}

int RunDisplayTests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Without a controlling terminal a missing display cannot turn into a
    // prompt that waits for input: the alerts would fail instead.
    setsid();
    // The check comes after setsid, so it runs even in a process without a controlling terminal.
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "No DISPLAY: run this program through run_with_display.sh\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

}  // namespace tarvo::test
