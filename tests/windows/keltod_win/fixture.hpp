#pragma once
// A private folder for one test under the Windows temporary folder, removed with what is in it.

#include <windows.h>

#include <string>

namespace kelto::keltod::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // The folder, in UTF-8 with forward slashes.
  const std::string& path() const { return path_; }
  // A file written whole under a temporary name and moved into place, as the channel's writers do.
  static void put(const std::string& path, const std::string& bytes);

 private:
  std::string path_;
};

std::wstring wide(const std::string& utf8);

}  // namespace kelto::keltod::testing
