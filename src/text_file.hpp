#pragma once
// Whole files read as UTF-8 text: the job file and the corpus files.

#include <expected>
#include <filesystem>
#include <string>

namespace bench::text_file {

// The whole file at `path`, when it can be read and is valid UTF-8. The error
// is the reason in words: the system's error text ("No such file or
// directory", "Is a directory") or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read(const std::filesystem::path& path);

}  // namespace bench::text_file
