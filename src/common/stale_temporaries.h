#pragma once
// Leftovers of replaceFileAtomically after a crash.
#include <cstddef>
#include <filesystem>

namespace tarvo {

// Removes the temporary files that replacements of `path` left behind when the process died
// between creating and renaming them (a whole document each). Only for a caller that is the one
// writer of `path`: a replacement in progress would lose its temporary. Returns how many went.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);

}  // namespace tarvo
