/*
 * Defines the tools a client can call and translates between them and the backend's command line.
 * make_tools builds the table once, tool_defs and find_tool serve it, and input_schema and
 * output_schema fit an entry's schemas to the machines in use. For a call, backend_command turns
 * the arguments into the words of a backend run, and tool_output turns that run's output into
 * structured JSON and content blocks. Both read the arguments without checking their types, so the
 * arguments must already satisfy the tool's input schema.
 */
#include "tools.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "exec/drive_auth.hpp"
#include "png_scale.hpp"

namespace kelto::mcp {

namespace {

// What every action reports: the backend prints nothing when it has done it.
constexpr const char* kDone = R"({"type":"object","properties":{"done":{"type":"string"}},"required":["done"]})";
// What the element commands give back: their JSON, as the backend wrote it.
constexpr const char* kAnyResult = R"({"type":"object","properties":{"result":{}},"required":["result"]})";
// Spliced into the schema texts below as raw JSON, so it must stay a complete JSON value; the same
// holds for kElement.
constexpr const char* kCoordinate = R"({"type":"integer","minimum":0,"maximum":65535})";
constexpr const char* kElement =
    R"({"type":"string","minLength":1,"maxLength":1000,"description":"a reference from the last snapshot (e3), or an element id"})";

// Fills in the $COORD and $ELEMENT placeholders, then parses. Each search starts again from the
// front, which ends only because neither replacement contains its own placeholder. The lengths 6
// and 8 are those of the placeholder words. Json::parse throws on malformed text, so a slip in a
// schema literal shows as soon as the table is built.
Json schema(std::string text) {
  std::string coord = kCoordinate;
  for (std::size_t at; (at = text.find("$COORD")) != std::string::npos;) text.replace(at, 6, coord);
  const std::string element = kElement;
  for (std::size_t at; (at = text.find("$ELEMENT")) != std::string::npos;) text.replace(at, 8, element);
  return Json::parse(text);
}

// Tool names are matched as strings again in backend_command, tool_output and done_text. A new
// tool that runs a command needs a branch in backend_command, or it is refused there; without one
// in tool_output its result is just the words of done_text, whatever the backend printed.
std::vector<ToolDef> make_tools() {
  std::vector<ToolDef> t;
  // backend_command has no branch for this tool and answers it with an error, so its result has to
  // be put together without it.
  t.push_back({"machines", "Machines",
               "The machines this server may drive (\"local\" is this one; the others are peers of the peers "
               "file). With doctor: true, also what `kelto drive doctor` says of each.",
               schema(R"({"type":"object","properties":{"doctor":{"type":"boolean","description":"also run doctor on each machine"}},"additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"machines":{"type":"array","items":{"type":"object",
                 "properties":{"name":{"type":"string"},"kind":{"type":"string","enum":["local","peer"]},
                 "doctor":{"type":"object"},"error":{"type":"string"}},"required":["name","kind"]}}},
                 "required":["machines"]})"),
               true, true, false});
  // The schema lets window, title and class come together; backend_command is where more than one
  // of them is refused.
  t.push_back({"screenshot", "Screenshot",
               "A PNG of the screen, or of one window (by id, title or class), scaled down to fit 1568 pixels on its long "
               "side and 1.15 megapixels (fit: false keeps every pixel), or to max_width. The result's scale is image "
               "pixels per screen pixel. Tools that take a point take it in this image with space: \"screenshot\" "
               "(the last screenshot or zoom of that machine), and the server maps it to the screen.",
               schema(R"({"type":"object","properties":{
                 "window":{"type":"string","minLength":1,"maxLength":32,"description":"a window id from the windows tool, such as 0x01a00003"},
                 "title":{"type":"string","minLength":1,"maxLength":1000,"description":"the first window whose title contains this"},
                 "class":{"type":"string","minLength":1,"maxLength":1000,"description":"the first window of this class"},
                 "max_width":{"type":"integer","minimum":16,"maximum":16384,"description":"scale the image down to at most this width"},
                 "fit":{"type":"boolean","description":"scale down to fit 1568 px on the long side and 1.15 megapixels; true unless set to false"}},
                 "additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"width":{"type":"integer"},"height":{"type":"integer"},
                 "original_width":{"type":"integer"},"original_height":{"type":"integer"},"scale":{"type":"number"}},
                 "required":["width","height","original_width","original_height","scale"]})"),
               true, true});
  // That x and y go together, and that an element excludes them, is not in the schema:
  // backend_command checks both.
  t.push_back({"click", "Click",
               "Clicks a mouse button, at x, y when given (both or neither), at the centre of an element (a snapshot's "
               "reference such as e3) when given, else where the pointer is; count 2 or 3 for a double or triple "
               "click, with modifiers held when named.",
               schema(R"({"type":"object","properties":{"x":$COORD,"y":$COORD,"element":$ELEMENT,
                 "button":{"type":"string","enum":["left","middle","right"]},
                 "count":{"type":"integer","minimum":1,"maximum":10,"description":"2 for a double click, 3 for a triple one"},
                 "modifiers":{"type":"array","minItems":1,"maxItems":4,"items":{"type":"string","enum":["shift","ctrl","alt","super"]},
                   "description":"keys held down around the click"}},
                 "additionalProperties":false})"),
               schema(kDone)});
  // Both tools share one schema and differ only in name and wording, so a change to their
  // arguments is made once for the pair.
  for (const bool down : {true, false}) {
    t.push_back({down ? "mouse_down" : "mouse_up", down ? "Press a mouse button" : "Release a mouse button",
                 down ? "Presses a mouse button (left by default), at x, y when given, and leaves it down until mouse_up."
                      : "Releases a mouse button (left by default), at x, y when given.",
                 schema(R"({"type":"object","properties":{"x":$COORD,"y":$COORD,
                   "button":{"type":"string","enum":["left","middle","right"]}},"additionalProperties":false})"),
                 schema(kDone)});
  }
  t.push_back({"move", "Move the pointer", "Moves the pointer to x, y on the screen.",
               schema(R"({"type":"object","properties":{"x":$COORD,"y":$COORD},"required":["x","y"],
                 "additionalProperties":false})"),
               schema(kDone), false, true});
  t.push_back({"scroll", "Scroll",
               "Turns the mouse wheel up, down, left or right by a number of steps (default 1), at x, y when given "
               "(both or neither), else where the pointer is.",
               schema(R"({"type":"object","properties":{"direction":{"type":"string","enum":["up","down","left","right"]},
                 "steps":{"type":"integer","minimum":1,"maximum":1000},"x":$COORD,"y":$COORD},"required":["direction"],
                 "additionalProperties":false})"),
               schema(kDone)});
  t.push_back({"drag", "Drag", "Presses the left button at one point and releases it at another.",
               schema(R"({"type":"object","properties":{"from_x":$COORD,"from_y":$COORD,"to_x":$COORD,"to_y":$COORD},
                 "required":["from_x","from_y","to_x","to_y"],"additionalProperties":false})"),
               schema(kDone)});
  t.push_back({"type", "Type text",
               "Types the text into the focused window, every character as written; into an element (a snapshot's "
               "reference) when given, focusing it first.",
               schema(R"({"type":"object","properties":{"text":{"type":"string","minLength":1,"maxLength":10000},"element":$ELEMENT,
                 "delay_ms":{"type":"integer","minimum":0,"maximum":10000,"description":"between characters"},
                 "no_clipboard":{"type":"boolean","description":"refuse text the keyboard layout cannot type rather than paste it through the clipboard, where other programs could read it, on GNOME and KDE"}},
                 "required":["text"],"additionalProperties":false})"),
               schema(kDone)});
  t.push_back({"key", "Press keys",
               "Presses key combinations in turn, such as ctrl+l, Return, alt+F4, shift+Tab.",
               schema(R"({"type":"object","properties":{"keys":{"type":"array","minItems":1,"maxItems":32,
                 "items":{"type":"string","minLength":1,"maxLength":64}}},"required":["keys"],
                 "additionalProperties":false})"),
               schema(kDone)});
  // keys is one string here, a single combination, while the key tool takes an array of them;
  // backend_command and done_text read the two differently.
  t.push_back({"hold_key", "Hold a key",
               "Holds a key or a combination (shift, ctrl+alt) down for duration_ms (up to 10 s), then releases it.",
               schema(R"({"type":"object","properties":{"keys":{"type":"string","minLength":1,"maxLength":64},
                 "duration_ms":{"type":"integer","minimum":1,"maximum":10000}},"required":["keys","duration_ms"],
                 "additionalProperties":false})"),
               schema(kDone)});
  t.push_back({"cursor_position", "Pointer position", "Where the pointer is on the screen.",
               schema(R"({"type":"object","properties":{},"additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}},"required":["x","y"]})"),
               true, true});
  // The schema accepts every mix of these arguments, even none; backend_command narrows them to
  // duration_ms alone, or exactly one of title, class and element.
  t.push_back({"wait", "Wait",
               "Waits for duration_ms (up to 60 s), or until a window whose title contains title (or of class class) "
               "exists, or until an element matches (element: app, role, name, name_re, text, as find takes them), for "
               "up to timeout_s (default 10).",
               schema(R"({"type":"object","properties":{"duration_ms":{"type":"integer","minimum":0,"maximum":60000},
                 "title":{"type":"string","minLength":1,"maxLength":1000},"class":{"type":"string","minLength":1,"maxLength":1000},
                 "element":{"type":"object","properties":{"app":{"type":"string","minLength":1,"maxLength":1000},
                   "role":{"type":"string","minLength":1,"maxLength":200},"name":{"type":"string","minLength":1,"maxLength":1000},
                   "name_re":{"type":"string","minLength":1,"maxLength":1000},"text":{"type":"string","minLength":1,"maxLength":1000}},
                   "additionalProperties":false},
                 "timeout_s":{"type":"integer","minimum":1,"maximum":60}},"additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"done":{"type":"string"},"window":{"type":"string"},"element":{}},
                 "required":["done"]})"),
               true, true});
  t.push_back({"zoom", "Zoom into a region",
               "A PNG of a region of the screen at full resolution (x, y, width, height in screen pixels), scaled "
               "down to fit the bounds of a screenshot, or to max_width; the result's scale and origin map the image "
               "back to the screen.",
               schema(R"({"type":"object","properties":{"x":$COORD,"y":$COORD,
                 "width":{"type":"integer","minimum":1,"maximum":65535},"height":{"type":"integer","minimum":1,"maximum":65535},
                 "max_width":{"type":"integer","minimum":16,"maximum":16384},
                 "fit":{"type":"boolean","description":"scale down to fit the bounds of a screenshot; true unless set to false"}},
                 "required":["x","y","width","height"],"additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"},
                 "width":{"type":"integer"},"height":{"type":"integer"},"scale":{"type":"number"},
                 "image_width":{"type":"integer"},"image_height":{"type":"integer"}},
                 "required":["x","y","width","height","scale"]})"),
               true, true});
  t.push_back({"windows", "Windows", "The managed windows: id, pid, desktop, class, title, geometry, and which is active.",
               schema(R"({"type":"object","properties":{},"additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"windows":{"type":"array","items":{"type":"object"}}},
                 "required":["windows"]})"),
               true, true});
  t.push_back({"focus", "Focus a window or an element",
               "Raises and activates a window: by id, or the first whose title or class matches; or gives an element "
               "(a snapshot's reference, or an element id) the keyboard focus.",
               schema(R"({"type":"object","properties":{"window":{"type":"string","minLength":1,"maxLength":32},"element":$ELEMENT,
                 "title":{"type":"string","minLength":1,"maxLength":1000},"class":{"type":"string","minLength":1,"maxLength":1000}},
                 "additionalProperties":false})"),
               schema(kDone), false, true});
  t.push_back({"tree", "Element tree", "The accessibility tree of an application or a window, to a depth.",
               schema(R"({"type":"object","properties":{"app":{"type":"string","minLength":1,"maxLength":1000},
                 "window":{"type":"string","minLength":1,"maxLength":32},"depth":{"type":"integer","minimum":1,"maximum":64}},
                 "additionalProperties":false})"),
               schema(kAnyResult), true, true});
  t.push_back({"find", "Find elements", "Elements by application, role, name (exact or a regular expression) or text; the first, or all.",
               schema(R"({"type":"object","properties":{"app":{"type":"string","minLength":1,"maxLength":1000},
                 "role":{"type":"string","minLength":1,"maxLength":200},"name":{"type":"string","minLength":1,"maxLength":1000},
                 "name_re":{"type":"string","minLength":1,"maxLength":1000},"text":{"type":"string","minLength":1,"maxLength":1000},
                 "all":{"type":"boolean"}},"additionalProperties":false})"),
               schema(kAnyResult), true, true});
  t.push_back({"press", "Press an element", "Does an element's action (its default one unless named): press a button, open a menu.",
               schema(R"({"type":"object","properties":{"element":$ELEMENT,
                 "action":{"type":"string","minLength":1,"maxLength":200}},"required":["element"],"additionalProperties":false})"),
               schema(kAnyResult)});
  t.push_back({"text", "Element text", "The text of an element.",
               schema(R"({"type":"object","properties":{"element":$ELEMENT},
                 "required":["element"],"additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"), true, true});
  t.push_back({"set_text", "Set element text", "Replaces the text of an editable element.",
               schema(R"({"type":"object","properties":{"element":$ELEMENT,
                 "text":{"type":"string","maxLength":100000}},"required":["element","text"],"additionalProperties":false})"),
               schema(kDone), false, true});
  // The backend is given only app and window. The roles, include_hidden and max_bytes arguments
  // have their counterparts in SnapshotOptions, which make_snapshot applies to the tree that comes
  // back.
  t.push_back({"snapshot", "Element snapshot",
               "The elements of the active window (or of a window by id, or of an application) that can be acted on "
               "or read, one a line: a reference (e1, e2, ...), role, name, value, states and screen box. click, "
               "type, set_text, press, focus and text take the references; they stay valid until the next snapshot "
               "of that machine. Elements hidden or outside the window are left out unless include_hidden; past "
               "max_bytes (default 80000, what the result holds) the rest are counted, not listed.",
               schema(R"({"type":"object","properties":{
                 "window":{"type":"string","minLength":1,"maxLength":32,"description":"a window id from the windows tool"},
                 "app":{"type":"string","minLength":1,"maxLength":1000,"description":"an application's name"},
                 "roles":{"type":"array","minItems":1,"maxItems":64,"items":{"type":"string","minLength":1,"maxLength":200},
                   "description":"only elements of these roles, such as push button or entry"},
                 "include_hidden":{"type":"boolean","description":"also elements not shown or outside their window"},
                 "max_bytes":{"type":"integer","minimum":1000,"maximum":4000000}},"additionalProperties":false})"),
               schema(R"({"type":"object","properties":{"elements":{"type":"array","items":{"type":"object",
                 "properties":{"ref":{"type":"string"},"role":{"type":"string"},"name":{"type":"string"},
                 "value":{"type":"string"},"states":{"type":"array","items":{"type":"string"}},"box":{"type":"object"}},
                 "required":["ref","role","name","states"]}},
                 "left_out":{"type":"integer"},"note":{"type":"string"},"skipped":{"type":"array"}},
                 "required":["elements","left_out"]})"),
               true, false});
  // Points in the space of the last image; a look after every action.
  constexpr const char* kPointTools[] = {"click", "mouse_down", "mouse_up", "move", "scroll", "drag", "zoom"};
  // Edits the finished entries in place, so a property common to several tools is written once. It
  // has to happen before tool_defs hands the table out as const.
  for (auto& tool : t) {
    auto& props = tool.input["properties"];
    if (std::ranges::find(kPointTools, tool.name) != std::end(kPointTools)) {
      props["space"] = {{"type", "string"},
                        {"enum", {"screen", "screenshot"}},
                        {"description", "screen (the default): the points are screen pixels; screenshot: they are "
                                        "pixels of the last screenshot or zoom of this machine"}};
    }
    // The space property is added above this skip, so a tool that takes points gets it whether or
    // not it is read-only. What follows is only for tools that act on a machine.
    if (tool.read_only || !tool.on_machine) continue;
    props["screenshot_after_ms"] = {{"type", "integer"}, {"minimum", 0}, {"maximum", 10000},
                                    {"description", "also a screenshot (scaled as screenshot scales it), this long after the action"}};
    props["snapshot_after"] = {{"type", "boolean"},
                               {"description", "also a snapshot after the action (after screenshot_after_ms when given)"}};
    // These three are declared but not added to the required list: a result without a look after
    // the action still satisfies the schema.
    tool.output["properties"]["screenshot"] = {{"type", "object"}};
    tool.output["properties"]["snapshot"] = {{"type", "object"}};
    tool.output["properties"]["look_error"] = {{"type", "string"}};
  }
  return t;
}

// Reads the number as a 64-bit integer, so the backend gets plain decimal digits: 3.0, which JSON
// Schema counts as an integer, becomes 3.
std::string num(const Json& v) { return std::to_string(v.get<std::int64_t>()); }

// An optional argument as one word, its value joined to the flag ("--title=--json"), so that
// the backend reads any value as that value, never as a flag of its own.
void option(std::vector<std::string>& words, const Json& args, const char* name, const char* flag) {
  // An absent argument adds no word, which leaves the choice of a default to the backend. Values
  // that are not strings go through num, so boolean arguments such as all and no_clipboard are not
  // passed this way but turned into bare flags by the caller.
  if (auto it = args.find(name); it != args.end()) {
    words.push_back(std::string(flag) + "=" + (it->is_string() ? it->get<std::string>() : num(*it)));
  }
}

// The operands, after "--": the backend takes each as it is, whatever it starts with.
void operands(std::vector<std::string>& words, std::initializer_list<std::string> values) {
  // Options have to be pushed before this call, since what follows the separator is read as an
  // operand. Words pushed afterwards are operands too, which the press branch relies on for its
  // action.
  words.emplace_back("--");
  words.insert(words.end(), values);
}

// A window id as the element commands take it: the windows tool's 0x… in decimal; anything
// else as it is, for the backend to judge.
std::string window_number(const std::string& id) {
  // Between 3 and 18 characters means the prefix and 1 to 16 hex digits, which is 64 bits at most,
  // so the sum below cannot overflow. 0x01a00003 comes out as 27262979.
  if (id.size() < 3 || id.size() > 18 || !(id.starts_with("0x") || id.starts_with("0X"))) return id;
  std::uint64_t v = 0;
  for (std::size_t i = 2; i < id.size(); ++i) {
    const char c = id[i];
    // The digit's value, or -1 for a character that is not a hex digit; one such character sends
    // the whole id back unchanged.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return id;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return std::to_string(v);
}

// Takes off line ends only; trailing spaces stay, as they may belong to the value.
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One JSON document from the backend's output.
std::expected<Json, std::string> parse_output(const std::string& out) {
  // With exceptions off, a parse error gives a discarded value instead of a throw. Empty output
  // and text after the document count as errors too, so a caller for whom empty output is valid
  // must test for it first.
  Json j = Json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("the backend's answer is not JSON"));
  return j;
}

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// Text from applications may hold bytes that are not UTF-8. They are written as the replacement
// character, where the default handler would throw and lose the whole result.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The width an image is scaled to: max_width when given, else the fit unless fit is false; none
// when it stays as it is.
std::optional<std::uint32_t> scaled_width(const Json& args, std::uint32_t width, std::uint32_t height) {
  // max_width wins over fit, even over fit: false, and is returned as given, without comparing it
  // with the image's width.
  if (auto m = args.find("max_width"); m != args.end()) return m->get<std::uint32_t>();
  if (!args.value("fit", true)) return std::nullopt;
  // Only a smaller width counts as scaling, so an image that already fits keeps its own bytes.
  const std::uint32_t w = fit_width(width, height);
  return w < width ? std::optional(w) : std::nullopt;
}

// Decodes the backend's Base64 PNG, reads its size, scales it when scaled_width asks for that, and
// encodes it again. A failure at one of these steps ends the call with that step's message. On
// success the content holds the image first, then a text block that explains how to map its points
// back.
std::expected<ToolOutput, std::string> screenshot_output(const std::string& machine, const Json& args,
                                                         const std::string& out) {
  auto j = parse_output(out);
  if (!j) return std::unexpected(j.error());
  const auto data = j->find("png_base64");
  if (!j->is_object() || data == j->end() || !data->is_string()) {
    return std::unexpected(std::string("the backend's screenshot has no png_base64"));
  }
  auto bytes = exec::drive_auth::base64_decode(data->get_ref<const std::string&>());
  if (!bytes) return std::unexpected("the backend's screenshot is not Base64: " + bytes.error());
  auto png = png_size(std::move(*bytes));
  if (!png) return std::unexpected(png.error());
  // Read now because the PNG is moved into scale_to_width below and then replaced by the scaled
  // one; the scale needs both sizes.
  const std::uint32_t original_width = png->width, original_height = png->height;
  if (auto w = scaled_width(args, png->width, png->height)) {
    auto scaled = scale_to_width(std::move(*png), *w);
    if (!scaled) return std::unexpected(scaled.error());
    png = std::move(scaled);
  }
  ToolOutput r;
  // Image pixels per original pixel, taken from the widths alone. A screen 1920 wide scaled to
  // 1568 gives 0.816667, so x 784 in the image is 784 / 0.816667 = 960 on the screen.
  const double scale = static_cast<double>(png->width) / static_cast<double>(original_width);
  r.structured = {{"machine", machine},
                  {"width", png->width},
                  {"height", png->height},
                  {"original_width", original_width},
                  {"original_height", original_height},
                  {"scale", scale}};
  r.content.push_back(
      {{"type", "image"}, {"data", exec::drive_auth::armor_encode(png->bytes)}, {"mimeType", "image/png"}});
  std::string text = "screenshot of " + machine + ": " + std::to_string(png->width) + "x" +
                     std::to_string(png->height);
  // An unscaled image gets no mapping sentence, since its points need no division.
  if (png->width != original_width) {
    // When a window was captured, dividing by the scale gives a point counted from the window's
    // corner and not the screen's, so the sentence names the window and the hint about space:
    // "screenshot" is left out.
    text += ", scaled from " + std::to_string(original_width) + "x" + std::to_string(original_height) +
            " by " + std::to_string(scale) + ": a point (x, y) of this image is (x / " + std::to_string(scale) +
            ", y / " + std::to_string(scale) + ") on the " + (args.contains("window") || args.contains("title") || args.contains("class") ? "window" : "screen");
    if (!args.contains("window") && !args.contains("title") && !args.contains("class")) {
      text += ", or give the image's points with space: \"screenshot\"";
    }
  }
  // The structured result is repeated here as JSON, so a client that passes only content to its
  // model still shows the sizes and the scale.
  r.content.push_back(text_block(text + "\n" + dump(r.structured)));
  return r;
}

// A region of the backend's screenshot of the screen, cut out, then scaled to `max_width`.
std::expected<ToolOutput, std::string> zoom_output(const std::string& machine, const Json& args, const std::string& out) {
  auto j = parse_output(out);
  if (!j) return std::unexpected(j.error());
  const auto data = j->find("png_base64");
  if (!j->is_object() || data == j->end() || !data->is_string()) {
    return std::unexpected(std::string("the backend's screenshot has no png_base64"));
  }
  auto bytes = exec::drive_auth::base64_decode(data->get_ref<const std::string&>());
  if (!bytes) return std::unexpected("the backend's screenshot is not Base64: " + bytes.error());
  auto png = png_size(std::move(*bytes));
  if (!png) return std::unexpected(png.error());
  // Taken as pixels of the full screenshot. Nothing here converts points given in the space of an
  // earlier image, so that mapping has to be done before the arguments arrive.
  const auto x = args["x"].get<std::uint32_t>(), y = args["y"].get<std::uint32_t>();
  auto region = crop(*png, x, y, args["width"].get<std::uint32_t>(), args["height"].get<std::uint32_t>());
  if (!region) return std::unexpected(region.error());
  // The size is that of the region actually cut, not the one asked for, and it is read before the
  // region is moved into the scaler.
  const std::uint32_t width = region->width, height = region->height;
  if (auto w = scaled_width(args, width, height)) {
    auto scaled = scale_to_width(std::move(*region), *w);
    if (!scaled) return std::unexpected(scaled.error());
    region = std::move(scaled);
  }
  // A region 400 wide at x 100, scaled to 200, has scale 0.5: image point 50 is 100 + 50 / 0.5 =
  // 200 on the screen. The text block below spells out the same sum with the call's own numbers.
  const double scale = static_cast<double>(region->width) / static_cast<double>(width);
  ToolOutput r;
  r.structured = {{"machine", machine}, {"x", x},      {"y", y},
                  {"width", width},     {"height", height}, {"scale", scale},
                  {"image_width", region->width}, {"image_height", region->height}};
  r.content.push_back(
      {{"type", "image"}, {"data", exec::drive_auth::armor_encode(region->bytes)}, {"mimeType", "image/png"}});
  r.content.push_back(text_block("the region " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                                 std::to_string(x) + "," + std::to_string(y) + " of " + machine +
                                 "'s screen: a point (px, py) of this image is (" + std::to_string(x) + " + px / " +
                                 std::to_string(scale) + ", " + std::to_string(y) + " + py / " +
                                 std::to_string(scale) + ") on the screen\n" + dump(r.structured)));
  return r;
}

// What an action did, in words.
std::string done_text(const ToolDef& tool, const Json& a) {
  const std::string& n = tool.name;
  const auto where = [&] { return a.contains("x") ? " at " + num(a["x"]) + "," + num(a["y"]) : std::string(" where the pointer is"); };
  if (n == "click") {
    std::string s = a.value("button", std::string("left")) + " click";
    // A single click is not counted in words; with count 2 at 10,20 the text reads "left click x2
    // at 10,20".
    if (a.value("count", 1) > 1) s += " x" + num(a["count"]);
    if (a.contains("modifiers")) {
      s += " with";
      for (const auto& m : a["modifiers"]) s += " " + m.get<std::string>();
    }
    return s + (a.contains("element") ? " on the element" : where());
  }
  if (n == "mouse_down" || n == "mouse_up") {
    return a.value("button", std::string("left")) + " button " + (n == "mouse_down" ? "down" : "up") + where();
  }
  if (n == "hold_key") return "held " + a["keys"].get<std::string>() + " for " + num(a["duration_ms"]) + " ms";
  if (n == "move") return "pointer moved to " + num(a["x"]) + "," + num(a["y"]);
  if (n == "scroll") {
    // Without a point the place is left out altogether, where the button tools say that it
    // happened at the pointer.
    return "scrolled " + a["direction"].get<std::string>() + " " + std::to_string(a.value("steps", 1)) +
           (a.contains("x") ? where() : std::string());
  }
  if (n == "drag") {
    return "dragged from " + num(a["from_x"]) + "," + num(a["from_y"]) + " to " + num(a["to_x"]) + "," + num(a["to_y"]);
  }
  // Gives the size and not the text, which is therefore not repeated in the result. It counts
  // UTF-8 bytes, so one accented letter may count as 2, while the schema's maxLength counts
  // characters.
  if (n == "type") return "typed " + std::to_string(a["text"].get<std::string>().size()) + " bytes of text";
  if (n == "key") {
    std::string s = "pressed";
    for (const auto& k : a["keys"]) s += " " + k.get<std::string>();
    return s;
  }
  if (n == "focus") return a.contains("element") ? "focused the element" : "focused the window";
  // Reached by the actions without wording of their own, such as set_text, which gives "set_text
  // done".
  return n + " done";
}

}  // namespace

// Built at the first call; the language makes that initialization happen once even when several
// threads arrive together. The table is const afterwards, so the references and find_tool's
// pointers stay valid while the program runs.
const std::vector<ToolDef>& tool_defs() {
  static const std::vector<ToolDef> kTools = make_tools();
  return kTools;
}

// Null for an unknown name, which the caller must test before using the result.
const ToolDef* find_tool(std::string_view name) {
  const auto& tools = tool_defs();
  const auto it = std::ranges::find(tools, name, &ToolDef::name);
  return it == tools.end() ? nullptr : &*it;
}

// Works on a copy, so the shared table stays free of machine names. The machine property is put in
// before the tool's own, and its enum limits a call to the machines given here.
Json input_schema(const ToolDef& tool, const std::vector<std::string>& machines) {
  Json s = tool.input;
  if (!tool.on_machine) return s;
  Json machine = {{"type", "string"},
                  {"enum", machines},
                  {"description", "the machine to act on (see the machines tool)"}};
  Json properties = {{"machine", machine}};
  for (const auto& [k, v] : s["properties"].items()) properties[k] = v;
  s["properties"] = properties;
  // With one machine allowed, it is the one meant.
  if (machines.size() != 1) {
    // The list is rebuilt with machine in front, starting from an empty one for tools that require
    // nothing. With two machines, move then requires machine, x and y; with exactly one, its list
    // stays x and y.
    Json required = Json::array({"machine"});
    for (const auto& r : s.value("required", Json::array())) required.push_back(r);
    s["required"] = required;
  }
  return s;
}

// Unlike in the input, machine is required even when only one is allowed, because tool_output puts
// it into every result it builds.
Json output_schema(const ToolDef& tool) {
  Json s = tool.output;
  if (!tool.on_machine) return s;
  Json properties = {{"machine", {{"type", "string"}}}};
  for (const auto& [k, v] : s["properties"].items()) properties[k] = v;
  s["properties"] = properties;
  Json required = Json::array({"machine"});
  for (const auto& r : s.value("required", Json::array())) required.push_back(r);
  s["required"] = required;
  return s;
}

// Gives the backend's words for a call, or a message when the arguments contradict each other in a
// way the schema does not rule out. An empty list is a success and means that there is nothing to
// run. Values that come from the client are joined to a flag or placed after "--", so one that
// starts with a dash is not read as an option.
std::expected<std::vector<std::string>, std::string> backend_command(const ToolDef& tool, const Json& a) {
  const std::string& n = tool.name;
  std::vector<std::string> w;
  const auto str = [&](const char* name) { return a[name].get<std::string>(); };
  // Each contains counts as 0 or 1, so this is the number of ways in which the call names a
  // window.
  const int windows_named = a.contains("window") + a.contains("title") + a.contains("class");
  if (n == "screenshot") {
    if (windows_named > 1) return std::unexpected(std::string("screenshot takes at most one of window, title and class"));
    w = {"screenshot", "--json"};
    option(w, a, "window", "--window");
    option(w, a, "title", "--title");
    option(w, a, "class", "--class");
  } else if (n == "click" || n == "mouse_down" || n == "mouse_up" || n == "scroll") {
    // One coordinate alone is refused here; the code below and done_text look only at x and then
    // read y as well.
    if (a.contains("x") != a.contains("y")) return std::unexpected(n + " takes both x and y, or neither");
    if (a.contains("element") && a.contains("x")) return std::unexpected(n + " takes x and y, or an element, not both");
    const std::vector<std::string> at =
        a.contains("x") ? std::vector<std::string>{num(a["x"]), num(a["y"])} : std::vector<std::string>{};
    if (n == "scroll") {
      // The steps are written out even when they are the default, because the operands go by
      // position: three steps down at 10,20 give "scroll -- down 3 10 20", and without the 3 the x
      // would stand in its place.
      w = {"scroll", "--", str("direction"), std::to_string(a.value("steps", 1))};
    } else {
      w = {n == "click" ? "click" : "mouse"};
      option(w, a, "button", "--button");
      if (n == "click") {
        option(w, a, "count", "--count");
        if (a.contains("modifiers")) {
          std::string held;
          // The names are joined into one word, so ctrl and shift become --modifier=ctrl+shift.
          for (const auto& m : a["modifiers"]) held += (held.empty() ? "" : "+") + m.get<std::string>();
          w.push_back("--modifier=" + held);
        }
        option(w, a, "element", "--element");
      }
      // A click needs the separator only when a point follows: "click --button=left -- 10 20", but
      // plain "click" at the pointer. The mouse command has down or up as an operand in each case:
      // "mouse -- down 10 20".
      if (n != "click" || !at.empty()) w.emplace_back("--");
      if (n != "click") w.emplace_back(n == "mouse_down" ? "down" : "up");
    }
    // Comes last because the point follows the operands set above; it adds nothing when the call
    // gave no point.
    w.insert(w.end(), at.begin(), at.end());
  } else if (n == "move") {
    w = {"move"};
    operands(w, {num(a["x"]), num(a["y"])});
  } else if (n == "hold_key") {
    // Holding is the backend's key command with a duration: ctrl+alt for 500 ms becomes "key
    // --hold=500 -- ctrl+alt".
    w = {"key", "--hold=" + num(a["duration_ms"])};
    operands(w, {str("keys")});
  } else if (n == "cursor_position") {
    w = {"cursor", "--json"};
  } else if (n == "wait") {
    const int named = a.contains("title") + a.contains("class") + a.contains("element");
    // With duration_ms, nothing else may be given, not even timeout_s. Without it, exactly one
    // target is needed: title and class together make 2 and are refused, and so is a call with no
    // arguments, which makes 0.
    if (a.contains("duration_ms") ? named != 0 || a.contains("timeout_s") : named != 1) {
      return std::unexpected(std::string("wait takes duration_ms, or one of title, class and element (with timeout_s)"));
    }
    // The caller has to recognise the empty list and do the waiting itself, rather than start the
    // backend with no words.
    if (a.contains("duration_ms")) return std::vector<std::string>{};  // nothing runs on the machine
    if (a.contains("element")) {
      // One look; the server looks again until it matches or the time is up.
      const Json& e = a["element"];
      if (e.contains("name") && e.contains("name_re")) return std::unexpected(std::string("element takes name or name_re, not both"));
      if (e.empty()) return std::unexpected(std::string("element needs at least one of app, role, name, name_re and text"));
      // timeout_s is not among the words, since a single find does not wait; the repeating and the
      // time limit belong to the caller.
      w = {"find"};
      option(w, e, "app", "--app");
      option(w, e, "role", "--role");
      option(w, e, "name", "--name");
      option(w, e, "name_re", "--name-re");
      option(w, e, "text", "--text");
      w.push_back("--json");
      return w;
    }
    w = {"wait"};
    option(w, a, "title", "--title");
    option(w, a, "class", "--class");
    // Passed even when the call leaves it out, so the 10 seconds promised in the tool's
    // description do not hang on the backend's own default.
    w.push_back("--timeout=" + std::to_string(a.value("timeout_s", 10)));
  } else if (n == "zoom") {
    // The whole screen is captured, and the region is not passed on: zoom_output cuts it out of
    // the image afterwards.
    w = {"screenshot", "--json"};
  } else if (n == "drag") {
    w = {"drag"};
    operands(w, {num(a["from_x"]), num(a["from_y"]), num(a["to_x"]), num(a["to_y"])});
  } else if (n == "type") {
    w = {"type"};
    option(w, a, "delay_ms", "--delay");
    // false means the same as leaving it out: no word is added.
    if (a.value("no_clipboard", false)) w.push_back("--no-clipboard");
    operands(w, {str("text")});
  } else if (n == "key") {
    w = {"key", "--"};
    for (const auto& k : a["keys"]) w.push_back(k.get<std::string>());
  } else if (n == "windows") {
    w = {"windows", "--json"};
  } else if (n == "focus") {
    // Counts the element along with the three ways to name a window; none at all is refused just
    // as two are.
    if (windows_named + a.contains("element") != 1) {
      return std::unexpected(std::string("focus takes exactly one of window, title, class and element"));
    }
    // An element has a backend command of its own, so this returns before the words for a window
    // are built.
    if (a.contains("element")) return std::vector<std::string>{"focus-element", "--", str("element")};
    w = {"focus"};
    option(w, a, "title", "--title");
    option(w, a, "class", "--class");
    // The id goes through as the windows tool gave it, without window_number; only the element
    // commands, tree here and for snapshot, take it in decimal.
    if (a.contains("window")) operands(w, {str("window")});
  } else if (n == "snapshot") {
    if (a.contains("app") && a.contains("window")) return std::unexpected(std::string("snapshot takes app or window, not both"));
    // The same backend command as the tree tool, but with --text, the form of the tree that
    // make_snapshot expects.
    w = {"tree", "--text", "--json"};
    option(w, a, "app", "--app");
    if (a.contains("window")) w.push_back("--window=" + window_number(str("window")));
  } else if (n == "tree") {
    if (a.contains("app") && a.contains("window")) return std::unexpected(std::string("tree takes app or window, not both"));
    w = {"tree"};
    option(w, a, "app", "--app");
    if (a.contains("window")) w.push_back("--window=" + window_number(str("window")));
    option(w, a, "depth", "--depth");
    w.push_back("--json");
  } else if (n == "find") {
    if (a.contains("name") && a.contains("name_re")) {
      return std::unexpected(std::string("find takes name or name_re, not both"));
    }
    w = {"find"};
    option(w, a, "app", "--app");
    option(w, a, "role", "--role");
    option(w, a, "name", "--name");
    option(w, a, "name_re", "--name-re");
    option(w, a, "text", "--text");
    if (a.value("all", false)) w.push_back("--all");
    w.push_back("--json");
  } else if (n == "press") {
    w = {"press", "--json"};
    operands(w, {str("element")});
    // Pushed after the operands, so it stands behind "--" as the second one, and an action name
    // that starts with a dash is still taken as a name.
    if (a.contains("action")) w.push_back(str("action"));
  } else if (n == "text") {
    // The JSON form carries the text exactly; the line form escapes control characters.
    w = {"text", "--json"};
    operands(w, {str("element")});
  } else if (n == "set_text") {
    w = {"set-text"};
    // The order matters, as both are plain operands: first the element, then its new text. The
    // text may be empty, since the schema sets no minimum length, and is then passed as an empty
    // word.
    operands(w, {str("element"), str("text")});
  } else {
    // Reached by the machines tool and by a tool added to the table without a branch above.
    return std::unexpected("the " + n + " tool runs no backend command");
  }
  return w;
}

// Turns the output of a run that succeeded into the tool's result, checking its shape first, so
// that an answer of another form becomes an error message and not a result that breaks the output
// schema. The arguments must be the ones the command was built from, since wait picks its branch
// by them.
std::expected<ToolOutput, std::string> tool_output(const ToolDef& tool, const std::string& machine, const Json& args,
                                                   const std::string& out) {
  const std::string& n = tool.name;
  if (n == "screenshot") return screenshot_output(machine, args, out);
  if (n == "zoom") return zoom_output(machine, args, out);
  ToolOutput r;
  r.structured = {{"machine", machine}};
  if (n == "cursor_position") {
    auto j = parse_output(out);
    if (!j) return std::unexpected(j.error());
    // The type is tested first because operator[] with a key throws on an array or a number. On an
    // object it adds a null for a missing key, which then fails the integer test.
    if (!j->is_object() || !(*j)["x"].is_number_integer() || !(*j)["y"].is_number_integer()) {
      return std::unexpected(std::string("the backend's pointer position is not x and y"));
    }
    r.structured["x"] = (*j)["x"];
    r.structured["y"] = (*j)["y"];
  } else if (n == "wait") {
    if (args.contains("duration_ms")) {
      // Nothing ran on the machine in this case, so the output is not looked at.
      r.structured["done"] = "waited " + num(args["duration_ms"]) + " ms";
    } else if (args.contains("element")) {
      auto j = parse_output(trim_end(out));
      if (!j) return std::unexpected(j.error());
      r.structured["done"] = "an element matches";
      // find --json: {"elements": [...], "skipped": [...]}.
      const Json* list = j->is_object() && j->contains("elements") ? &(*j)["elements"] : &*j;
      // An answer that is itself an array is taken as the list. An empty one is an error here,
      // because the result needs a first element to show.
      if (!list->is_array() || list->empty()) return std::unexpected(std::string("the backend's answer lists no element"));
      r.structured["element"] = (*list)[0];
    } else {
      // The backend's whole output, less its line end, is taken as the id of the window that was
      // found.
      const std::string id = trim_end(out);
      r.structured["done"] = "window " + id + " exists";
      r.structured["window"] = id;
    }
  } else if (n == "windows") {
    auto j = parse_output(out);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected(std::string("the backend's window list is not a list"));
    r.structured["windows"] = std::move(*j);
  } else if (n == "tree" || n == "find" || n == "press") {
    // press may answer with nothing at all when it has done it.
    const std::string trimmed = trim_end(out);
    if (trimmed.empty()) {
      // The schema requires result but sets no type for it, so null is a valid answer. Testing for
      // empty output first keeps parse_output from refusing it as not JSON.
      r.structured["result"] = nullptr;
    } else {
      auto j = parse_output(trimmed);
      if (!j) return std::unexpected(j.error());
      r.structured["result"] = std::move(*j);
    }
  } else if (n == "text") {
    auto j = parse_output(trim_end(out));
    if (!j) return std::unexpected(j.error());
    // contains comes before the lookup, so a missing text is reported without adding a null to the
    // document.
    if (!j->is_object() || !j->contains("text") || !(*j)["text"].is_string()) {
      return std::unexpected(std::string("the backend's answer has no text"));
    }
    r.structured["text"] = std::move((*j)["text"]);
  } else {
    // Actions end here: the output is ignored and the words come from the arguments. The content
    // is that sentence with the machine, such as "pointer moved to 10,20 on local", and the early
    // return keeps the JSON block below from being added to it.
    r.structured["done"] = done_text(tool, args);
    r.content.push_back(text_block(r.structured["done"].get<std::string>() + " on " + machine));
    return r;
  }
  // For tools that return data, the content repeats the structured result as JSON text.
  r.content.push_back(text_block(dump(r.structured)));
  return r;
}

}  // namespace kelto::mcp
