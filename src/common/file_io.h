#pragma once
// Whole-file reads and crash-safe whole-file replacement, with errno texts in the
// "open /path: no such file or directory" form.
#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvo {

Result<std::string> readWholeFile(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, syncs it and renames it over `path`, so a
// crash leaves either the old or the new contents. A new file gets `mode`; an existing one keeps
// its permission bits and, where the process may set it, its owner. A symbolic link is followed and its target replaced.
Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view data,
                                   mode_t mode);

}  // namespace tarvo
