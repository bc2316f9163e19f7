#pragma once
// The audit trail: one JSON line per tool call in <fleet home>/mcp/audit.jsonl, a file only its
// owner may read, appended whole and never through a link.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelto::mcp {

// The audit file under a fleet home.
class AuditFile {
 public:
  // Makes the fleet home and its mcp folder when missing (0700), and checks that the folder and
  // the file (0600, made when missing) are this user's own, private, and no links; the error
  // says what is wrong.
  static std::expected<AuditFile, std::string> open(const std::string& home);

  // Appends `line` and a line feed in one write, with the same checks; the error says why not.
  std::expected<void, std::string> append(std::string_view line) const;

  // Whether a line could be appended now (the same checks, nothing written); why not.
  std::expected<void, std::string> check() const;

  // The file's path.
  const std::string& path() const { return path_; }

 private:
  AuditFile(std::string home, std::string path) : home_(std::move(home)), path_(std::move(path)) {}
  std::string home_;
  std::string path_;
};

// One tool call as the audit trail keeps it.
struct CallRecord {
  std::chrono::system_clock::time_point time;  // when the call came
  std::string client;                          // the client's name, as it gave it at initialize
  std::string machine;                         // empty for a call that names none
  std::string tool;
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
  std::string outcome;  // done, failed, declined (by the user) or refused (by the server)
  std::string message;  // what went wrong, for any outcome but done
  std::chrono::milliseconds duration{0};
};

// The record as one line of JSON (no line feed): typed text (the text of type and set_text)
// replaced by its length in characters, unless `log_text`.
std::string audit_line(const CallRecord& record, bool log_text);

// The arguments with typed text replaced by {"length": characters}.
nlohmann::ordered_json redact_typed_text(const std::string& tool, const nlohmann::ordered_json& arguments);

}  // namespace kelto::mcp
