// The peers file: any text either loads or fails with the parse message. A loaded file agrees
// with an independent JSON reader about its peers, and every listed name resolves exactly when
// its destination is safe to put on the ssh command line: never an option, never split.
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exec/remote/peer_config.hpp"
#include "fuzz_check.hpp"
#include "support/text.hpp"

namespace {

using namespace kelto::exec::remote;
using kelto::fuzz::code_points;

// The trimmed text, taken apart by the independent reading.
std::string trimmed(const std::string& s) {
  const auto cps = code_points(s);
  std::size_t a = 0, b = cps.size();
  while (a < b && kelto::fuzz::is_space(cps[a])) ++a;
  while (b > a && kelto::fuzz::is_space(cps[b - 1])) --b;
  std::string out;
  for (std::size_t i = a; i < b; ++i) kelto::support::append_utf8(out, cps[i]);
  return out;
}

bool has_space_or_control(const std::string& s) {
  for (const char32_t c : code_points(s)) {
    if (kelto::fuzz::is_space(c) || kelto::fuzz::is_control(c)) return true;
  }
  return false;
}

// The same document as nlohmann reads it, or null when it refuses a number it cannot hold.
std::optional<nlohmann::json> independent(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    if (e.id == 406) return std::nullopt;  // a number too large for it; the reader keeps lexemes
    std::fprintf(stderr, "nlohmann refuses what the peers reader took: %s\n", e.what());
    std::abort();
  }
}

void check_resolve(const PeerConfig& config, const std::string& name, const PeerEntry& entry) {
  const auto got = config.resolve(name);
  if (entry.transport == TransportKind::Mirevox) {
    const std::string code = trimmed(entry.mirevox_code.value_or(""));
    FUZZ_CHECK(got.has_value() == !code.empty());
    if (got) {
      FUZZ_CHECK(got->name == name && got->transport == TransportKind::Mirevox);
      FUZZ_CHECK(got->target == code);
    }
  } else {
    const std::string host = trimmed(entry.host.value_or(""));
    const bool safe = !host.empty() && host.front() != '-' && !has_space_or_control(host);
    FUZZ_CHECK(got.has_value() == safe);
    if (got) {
      FUZZ_CHECK(got->name == name && got->transport == TransportKind::Ssh);
      FUZZ_CHECK(got->target == host);
      // What the ssh command line receives: one word, not an option, no control characters.
      FUZZ_CHECK(!got->target.empty() && got->target[0] != '-');
      FUZZ_CHECK(!has_space_or_control(got->target));
    }
  }
  if (!got) {
    FUZZ_CHECK(got.error().is<Misconfigured>() && got.error().as<Misconfigured>().name == name);
    // The name as messages show outside text; neither it nor the host can drive the terminal.
    const std::string message = got.error().display();
    FUZZ_CHECK(message.starts_with("peer " + kelto::support::message_quoted(name, '\'') + " is misconfigured: "));
    for (const char32_t c : code_points(message)) FUZZ_CHECK(!kelto::fuzz::is_control(c));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = PeerConfig::from_json_str(text, "fuzz.json");
  if (!config) {
    FUZZ_CHECK(config.error().is<ConfigParse>());
    const std::string message = config.error().display();
    FUZZ_CHECK(message.starts_with("could not parse peer config fuzz.json: ") && message.size() > 39);
    FUZZ_CHECK(kelto::support::is_valid_utf8(message));
    return 0;
  }
  FUZZ_CHECK(config->source() == "fuzz.json");

  // Another reader sees the same peers (a name given twice keeps its last entry in both).
  if (const auto doc = independent(text)) {
    FUZZ_CHECK(doc->is_object());
    std::set<std::string> names;
    if (doc->contains("peers") && !(*doc)["peers"].is_null()) {
      for (const auto& [name, entry] : (*doc)["peers"].items()) {
        names.insert(name);
        const auto it = config->peers().find(name);
        FUZZ_CHECK(it != config->peers().end());
        const auto text_of = [&](const char* key) -> std::optional<std::string> {
          if (!entry.contains(key) || entry[key].is_null()) return std::nullopt;
          return entry[key].get<std::string>();
        };
        FUZZ_CHECK(it->second.host == text_of("host"));
        FUZZ_CHECK(it->second.mirevox_code == text_of("mirevox_code"));
        FUZZ_CHECK(it->second.inbox == text_of("inbox"));
      }
    }
    FUZZ_CHECK(names.size() == config->peers().size());
  }

  std::string unlisted = "\x01unlisted";
  for (const auto& [name, entry] : config->peers()) {
    check_resolve(*config, name, entry);
    if (name == unlisted) unlisted += "+";
  }
  // A name the file does not hold is never guessed.
  const auto unknown = config->resolve(unlisted);
  FUZZ_CHECK(!unknown && unknown.error().is<UnknownPeer>());
  FUZZ_CHECK(unknown.error().as<UnknownPeer>().known.size() == config->peers().size());
  return 0;
}
