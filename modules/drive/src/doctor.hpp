#pragma once
// The doctor: which desktop backend a machine has, where it is, how it was found, and what it
// answers to `about` and `check`, kept verbatim; printed as aligned text or as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.hpp"

namespace kelto::drive {

// How the backend was found, as the report shows it.
inline constexpr std::string_view kViaOverride = "KELTO_DRIVE_BACKEND";
inline constexpr std::string_view kViaSearch = "PATH + standard install dirs";
inline constexpr std::string_view kViaPeer = "PATH (resolved on the peer)";

// One question put to a backend and what it said.
struct Probe {
  std::string command;  // "<backend> <question>"
  std::string answer;   // verbatim: standard output, or standard error when that was blank
  std::int32_t exit_code = 0;

  bool operator==(const Probe&) const = default;
};

// The diagnostic record of one machine; ok exactly when `problems` is empty.
struct Doctor {
  std::string target;    // "local", or the peer's name
  std::string platform;  // "macos", "linux", "windows" or the system's own name
  std::optional<std::string> backend;
  std::optional<std::string> path;  // display form
  std::optional<std::string> resolved_via;
  std::vector<Probe> asked;
  std::vector<std::string> problems;

  // A record with only the target and platform filled.
  static Doctor empty(std::string target, std::string platform);
  // Resolves this machine's backend as the pass-through does and asks it `about` and `check`.
  static Doctor local(const Os& os, const Locator& locator, const std::optional<std::string>& backend_override);

  bool ok() const { return problems.empty(); }
  bool operator==(const Doctor&) const = default;
  // The aligned text report, ending with a line feed.
  std::string render() const;
  // The JSON report; members keep the order in which they are added.
  nlohmann::ordered_json to_json() const;
};

// The lines of an answer: cut at each line feed, a carriage return just before one dropped,
// the rest after the last line feed one more line when it is not empty.
std::vector<std::string_view> answer_lines(std::string_view text);

// to_json() pretty-printed (two-space indent), without a final line feed, written in linear time. Never throws.
std::string pretty_json(const Doctor& doctor);

}  // namespace kelto::drive
