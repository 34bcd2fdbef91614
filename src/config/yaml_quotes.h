#pragma once
// yaml-cpp 0.7 accepts a quoted scalar that is still open at the end of the text (a truncated
// file) and returns whatever followed the quote as its value. This check refuses such text.
#include <string_view>

#include "common/error.h"

namespace tarvo {

// Fails with "yaml: line N: found unexpected end of stream" when the first document's last
// scalar is a quoted one without its closing quote. Syntax errors are left to the real parse.
Result<void> checkLastQuoteClosed(std::string_view yaml);

}  // namespace tarvo
