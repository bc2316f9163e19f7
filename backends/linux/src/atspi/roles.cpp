// The accessibility bus numbers roles; these are their names, as the bus's own tools print them.
#include "atspi/roles.hpp"

#include <array>

namespace kelto::lin_quorl::atspi {

namespace {

// Turns a role number from the bus into its printed name by direct indexing: the position in this
// table is the number, so 0 gives "invalid" and 43 gives "push button". Inserting, removing or
// reordering an entry would rename every role after it; new roles belong at the end, with the
// array's size raised to match. Too many names fail to compile, while too few leave empty names at
// the tail.
constexpr std::array<std::string_view, 130> kRoles{
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon", "desktop frame",
    "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler", "focus traversable", "font chooser",
    "frame", "glass pane", "html container", "icon", "image", "internal frame", "label", "layered pane", "list",
    "list item", "menu", "menu bar", "menu item", "option pane", "page tab", "page tab list", "panel",
    "password text", "popup menu", "progress bar", "push button", "radio button", "radio menu item", "root pane",
    "row header", "scroll bar", "scroll pane", "separator", "slider", "spin button", "split pane", "status bar",
    "table", "table cell", "table column header", "table row header", "tearoff menu item", "terminal", "text",
    "toggle button", "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended",
    "header", "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation", "document text",
    "document web", "document email", "comment", "list box", "grouping", "image map", "notification", "info bar",
    "level bar", "title bar", "block quote", "audio", "video", "definition", "article", "landmark", "log", "marquee",
    "math", "rating", "timer", "static", "math fraction", "math root", "subscript", "superscript", "description list",
    "description term", "description value", "footnote", "content deletion", "content insertion", "mark",
    "suggestion", "push button menu",
};

}  // namespace

// The number comes from another application, so it is checked before indexing: 129 gives "push
// button menu", 130 falls back to "unknown", the same text as entry 67. The view points at a
// string literal and stays valid for the whole run.
std::string_view role_name(std::uint32_t role) {
  return role < kRoles.size() ? kRoles[role] : std::string_view("unknown");
}

}  // namespace kelto::lin_quorl::atspi
