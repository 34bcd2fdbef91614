#pragma once
// Regeneration: the server document for the active keys, applied only when it changed.
#include "common/error.h"
#include "core/agent.h"

namespace tarvo {

// Builds the document from the active keys, the settings and the block lists; when its bytes
// differ from the file at config_path (or the file is not yet confirmed by a reload), backs the
// file up, replaces it atomically, validates it (restoring the backup on failure) and reloads
// sing-box. Runs never overlap; each reads one configuration snapshot. The file is compared by
// SHA-256 while it keeps the identity a run last saw (see RegenerationState::knownFile) and read
// back otherwise.
Result<void> regenerateSingBoxConfig(Agent& agent);

}  // namespace tarvo
