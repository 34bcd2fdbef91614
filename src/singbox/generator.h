#pragma once
// Regeneration: the server document for the active keys, applied only when it changed.
#include "common/error.h"
#include "core/agent.h"

namespace tarvo {

// Builds the document from the active keys, the settings and the block lists; when its bytes
// differ from the file at config_path (or the file is not yet confirmed by a reload), backs the
// file up, replaces it atomically, validates it (restoring the backup on failure) and reloads
// sing-box. Runs never overlap; each reads one configuration snapshot. The document is encoded
// in pieces and compared with the file as they come, and only a document that differs is
// written (to a temporary, renamed over the file): neither is ever held whole.
Result<void> regenerateSingBoxConfig(Agent& agent);

}  // namespace tarvo
