#pragma once
// What the server remembers of each machine between calls: the space of the last image it gave
// the client (so that a point in it can be mapped to the screen) and the references of the last
// snapshot. Calls to one machine run one at a time; different machines' calls side by side.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools.hpp"

namespace kelto::mcp {

// Runs a backend command on the call's machine: its standard output, or what went wrong.
using DriveFn = std::function<std::expected<std::string, std::string>(const std::vector<std::string>&)>;

class Looks {
 public:
  // The call's arguments as the backend takes them: references as element ids, points of the
  // last image as screen pixels. Runs what must come first (type into an element focuses it).
  std::expected<Json, std::string> prepare(const ToolDef& tool, const std::string& machine, const Json& args,
                                           const DriveFn& drive);
  // tool_output, remembering the space of an image and the references of a snapshot.
  std::expected<ToolOutput, std::string> output(const ToolDef& tool, const std::string& machine, const Json& args,
                                                const std::string& out);
  // After an action: the screenshot and the snapshot that its arguments ask for, added to `out`.
  void after(const ToolDef& tool, const std::string& machine, const Json& args, ToolOutput& out, const DriveFn& drive);

 private:
  // An image given to the client: which part of the screen, at what size.
  struct Image {
    long x = 0, y = 0;                 // its top left corner on the screen
    std::uint32_t width = 0, height = 0;           // of the screen part it shows
    std::uint32_t image_width = 0, image_height = 0;
    bool of_window = false;           // a window's screenshot, whose place is not known
  };
  struct Machine {
    std::optional<Image> image;
    std::uint64_t next_ref = 1;       // the number the next snapshot starts at
    std::uint64_t first_ref = 0;      // the first of the last snapshot (0: none yet)
    std::vector<std::string> ids;     // its element ids, from first_ref on
  };

  std::expected<Json, std::string> map_points(const std::string& machine, Json args);
  std::expected<std::string, std::string> element_id(const std::string& machine, const std::string& ref);
  std::expected<ToolOutput, std::string> snapshot(const std::string& machine, const Json& args, const std::string& out);

  std::mutex mutex_;
  std::map<std::string, Machine> machines_;
};

}  // namespace kelto::mcp
