#pragma once
// SHA-256 of a byte string: lets the regeneration tell whether the file it wrote still holds a
// document without keeping or re-reading the document's megabytes.
#include <array>
#include <string_view>

namespace tarvo {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);

}  // namespace tarvo
