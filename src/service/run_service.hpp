#pragma once
// Start-up, main loop and shut-down of the service process.
#include <filesystem>

#include "common/error.hpp"

namespace kv77 {

inline constexpr const char* kUsage = "Usage: korvane77-service <journal.sqlite> [native-library]";
inline constexpr const char* kDefaultLibraryName = "korvane77_native.so";

// Runs the service on the journal and native library until shut-down; the error that ended it otherwise.
Status run_service(const std::filesystem::path& journal, const std::filesystem::path& library);

// The process entry: command line to exit status. Writes the fatal "Error: " text to standard error.
int service_main(int argc, char** argv);

}  // namespace kv77
