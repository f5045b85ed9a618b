#pragma once
// The common reasons a file or folder operation fails, said in the program's own Russian words.
// The system's wording (English on most Linux machines, the Windows display language on Windows)
// is kept only as a detail line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace transcriber_core {

// The cause of a failed file or folder operation for the user — no access, disk full, folder or
// file missing, file used by another program, write-protected disk — or nothing for a code that is
// none of those. Takes generic_category (errno) codes everywhere, and system_category codes as the
// platform means them: errno values on POSIX systems, Win32 error numbers on Windows.
std::optional<std::string> failure_cause(std::error_code code);

// The same for a Win32 error number, on every platform.
std::optional<std::string> windows_failure_cause(std::uint32_t code);

// The system's own wording of `code` as UTF-8, without a final period.
std::string system_wording(std::error_code code);

// The end of a message "… «file»: " + failure_reason(code): the cause in the program's words and a
// last line with the system's wording, or the system's wording alone when the cause is not a
// common one. Ends with a period.
std::string failure_reason(std::error_code code);

// The cause in the program's words, or the system's wording when it is not a common one; for a
// message that has no room for a detail line. No final period.
std::string brief_failure_reason(std::error_code code);

// "<action> «<path>»: " + failure_reason(code), the path in UTF-8 on every platform.
std::string path_failure_text(const std::string& action, const std::filesystem::path& path,
                              std::error_code code);

}  // namespace transcriber_core
