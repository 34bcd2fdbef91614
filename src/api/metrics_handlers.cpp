/*
 * Serves the stored system metrics as JSON, either the current sample or the rows of a period.
 * Both handlers read through the agent's store and turn a failed read into a 500 that carries the
 * store's own error message.
 */
#include "api/metrics_handlers.h"

#include "common/json_writer.h"
#include "database/metrics_store.h"

namespace tarvo {

Response getCurrentMetricsHandler(Agent& agent, const Request&) {
  auto current = getCurrentMetrics(*agent.store);
  if (!current) return Response::error(500, current.error().message);
  JsonWriter json;
  json.beginObject()
      .member("active_connections", current->ActiveConnections)
      .member("active_users", current->ActiveUsers)
      .member("cpu_usage", current->CPUUsage)
      .member("memory_usage", current->MemoryUsage)
      .member("rx_bandwidth", current->RxBandwidth)
      .member("timestamp", toRfc3339(current->Timestamp))
      .member("tx_bandwidth", current->TxBandwidth)
      .endObject();
  return Response::json(200, json.take());
}

Response getMetricsHistoryHandler(Agent& agent, const Request& request) {
  // The default applies only when the parameter is absent or its value cannot be decoded;
  // "?period=" passes an empty string on to getMetricsHistory.
  const std::string period = request.queryParam("period").value_or("24h");
  auto rows = getMetricsHistory(*agent.store, period, agent.clock->now());
  if (!rows) return Response::error(500, rows.error().message);
  JsonWriter json;
  json.beginObject().key("metrics");
  // A period without rows is written as {"metrics": null}, not as an empty array, so clients have
  // to accept both null and an array here.
  if (rows->empty()) {
    json.null();
  } else {
    json.beginArray();
    for (const auto& row : *rows) {
      json.beginObject()
          .member("timestamp", toRfc3339(row.Timestamp))
          .member("cpu_usage", row.CPUUsage)
          .member("memory_usage", row.MemoryUsage)
          .member("rx_bandwidth", row.RxBandwidth)
          .member("tx_bandwidth", row.TxBandwidth)
          .member("active_connections", row.ActiveConnections)
          .member("active_users", row.ActiveUsers)
          .endObject();
    }
    json.endArray();
  }
  json.endObject();
  return Response::json(200, json.take());
}

}  // namespace tarvo
