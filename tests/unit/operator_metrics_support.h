#pragma once
// Reads one sample of the agent's prometheus-cpp families, as a scrape would show it.
#include <prometheus/metric_family.h>

#include <map>
#include <optional>
#include <string>

#include "core/operator_metrics.h"

namespace tarvo::testing_support {

// The value of the family's sample with exactly these labels: a counter's or gauge's value, a
// histogram's count. None when the family or the sample is not there.
inline std::optional<double> metricValue(const OperatorMetrics& metrics, const std::string& name,
                                         const std::map<std::string, std::string>& labels = {}) {
  for (const auto& family : metrics.collect()) {
    if (family.name != name) continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> have;
      for (const auto& label : metric.label) have[label.name] = label.value;
      if (have != labels) continue;
      switch (family.type) {
        case prometheus::MetricType::Counter:
          return metric.counter.value;
        case prometheus::MetricType::Gauge:
          return metric.gauge.value;
        case prometheus::MetricType::Histogram:
          return static_cast<double>(metric.histogram.sample_count);
        default:
          return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tarvo::testing_support
