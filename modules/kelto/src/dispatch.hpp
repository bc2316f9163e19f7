#pragma once
// The `kelto` dispatcher: `kelto <word> <args…>` becomes `kelto-<word> <args…>`, found beside
// the kelto executable first, then on PATH, the way git finds its sub-commands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::dispatch {

// Whether `word` can name a sub-command: non-empty, no leading "-", no "/" (so that
// "kelto-<word>" is one file name inside a searched directory, never a path elsewhere).
bool valid_word(std::string_view word);

// The directories searched, in order: the one holding the kelto executable (through symbolic
// links, from /proc/self/exe, else from argv[0] when it has a "/"), then each non-empty entry
// of `path_env` (empty entries would mean the working directory, and are skipped).
std::vector<std::string> search_dirs(const char* argv0, const char* path_env);

// The words of every executable regular file named kelto-<word> in `dirs`, sorted, once each.
std::vector<std::string> known_words(const std::vector<std::string>& dirs);

// The usage text with the known words, one per line, ending in a line feed.
std::string usage(const std::vector<std::string>& words);

// Replaces the process with kelto-<argv[1]> and the arguments after it. Returns only when
// that failed: writes the message to standard error and gives the exit status (2 for a word
// that names no sub-command, 1 for one that exists but could not be started).
int dispatch(int argc, char** argv, const char* path_env);

// Runs kelto-<word> (argv[1]) from the first of `dirs` that has it, with the arguments after the
// word: on POSIX by replacing this process, on Windows as a child whose status is returned. None
// when no folder has such a command; a status (1) when one exists and could not be started, the
// message written to standard error.
std::optional<int> run_word(std::string_view word, int argc, char** argv, const std::vector<std::string>& dirs);

}  // namespace kelto::dispatch
