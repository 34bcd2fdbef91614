#pragma once
// The database's tables and indexes, and the column migrations applied after them.
#include <string_view>

namespace tarvo {

class Connection;

// Every table, then every index, each IF NOT EXISTS, as one script.
std::string_view schemaScript();

// Applies the column migrations, then converts a connection cache kept the old way (one record)
// into rows; an already-present column or converted record is fine, any other failure is logged
// and skipped so that start-up goes on.
void migrate(Connection& connection);

}  // namespace tarvo
