#include "own_files.hpp"

#include "exec/drive_channel_files.hpp"

namespace kelto::keltod {

namespace files = exec::drive_channel::files;

bool exists(const std::string& path) { return files::exists(path); }

std::vector<std::string> names_in(const std::string& dir) { return files::names_in(dir); }

bool remove_file(const std::string& path) { return files::remove(path).has_value(); }

}  // namespace kelto::keltod
