#pragma once
// The database's tables and indexes, and the column migrations applied after them.
#include <string_view>

namespace tarvo {

class Connection;
class StartupProgress;

// Every table, then every index, each IF NOT EXISTS, as one script.
std::string_view schemaScript();

// Applies the column migrations, then converts a connection cache kept the old way (one record)
// into rows; an already-present column or converted record is fine, any other failure is logged
// and skipped so that start-up goes on.
// `progress`, when given, is told the steps still work (database/startup_progress.h).
void migrate(Connection& connection, StartupProgress* progress = nullptr);

// A store made without incremental auto-vacuum (auto_vacuum NONE) is rewritten once with a full
// VACUUM so that the daily clean-up can hand free pages back in small steps. Logs one line
// before it starts; a failure is logged as a migration warning and tried again at the next start.
// A store that already has it is left alone, so running it again changes nothing.
void convertToIncrementalVacuum(Connection& connection, StartupProgress* progress = nullptr);

}  // namespace tarvo
