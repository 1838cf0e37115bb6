// The command line's one channel to standard output, and its one-line
// warnings on standard error.
//
// Every line a command prints for its user goes through print_out, whole,
// under one process-wide lock. Once a write to standard output has failed,
// later lines are dropped: a reader that went away (a pager, `head`) gets no
// complaint, any other failure one line on standard error. Standard error
// never goes silent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::cli {

// Writes the line and a line feed to standard output. Never fails.
void print_out(std::string_view line);

// Whether a write of print_out has failed, so that later lines are dropped.
bool output_failed();

// Writes the line and a line feed to standard output under the same lock,
// each line tried whatever became of the last: the daemon's log, which must
// not go silent for good after one failed write. Failures are dropped.
void log_out(std::string_view line);

// Writes "tovik: " and the text as one line to standard error; a failure of
// that write is ignored.
void warn(std::string_view text);

// The text padded with blanks on the right to `width` characters; a longer
// text is never cut.
std::string pad(std::string_view text, std::size_t width);
// The same, padded on the left: right-aligned.
std::string pad_left(std::string_view text, std::size_t width);

// Writes the text as it is to a descriptor (help and parser errors);
// failures are ignored.
void write_raw(int fd, std::string_view text);

}  // namespace tovik::cli
