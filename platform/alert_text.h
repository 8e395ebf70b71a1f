// How alert texts are made safe to show on a terminal or write to a
// transcript. Internal to the alert presenters.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::alerts::detail {

// Valid UTF-8 in which every C0 control, DEL and every C1 control is written
// as an escape ("\x1B", "\u009B"), so that no text can drive the terminal.
// Line feed and tab stay as they are unless escapeLayout is set; then they
// become "\n" and "\t" (one field per line in a transcript).
std::string EscapeControls(std::string_view text, bool escapeLayout);

}  // namespace tarvo::alerts::detail
