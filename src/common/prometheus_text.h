#pragma once
// Prometheus's text exposition format 0.0.4: each family's "# HELP" and "# TYPE" lines once,
// then its samples, "name{label="value",...} value" with label values escaped.
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace tarvo {

inline constexpr std::string_view kPrometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Summary };

struct MetricLabel {
  std::string_view name;
  std::string_view value;
};

// Writes one scrape. Names are the program's own: a bad name, a counter not ending in "_total",
// a family declared twice or a sample outside its family is a programming fault (logic_error).
class PrometheusText {
 public:
  // Starts a family; its samples follow before the next one starts.
  PrometheusText& family(std::string_view name, MetricType type, std::string_view help);

  // A sample of the current family; `suffix` is "_sum" or "_count" for a summary.
  PrometheusText& sample(std::initializer_list<MetricLabel> labels, double value,
                         std::string_view suffix = {});
  PrometheusText& sample(std::initializer_list<MetricLabel> labels, std::uint64_t value,
                         std::string_view suffix = {});
  PrometheusText& sample(std::initializer_list<MetricLabel> labels, std::int64_t value,
                         std::string_view suffix = {});

  std::string take() { return std::move(out_); }

 private:
  void beginSample(std::initializer_list<MetricLabel> labels, std::string_view suffix);

  std::string out_;
  std::string current_;
  MetricType currentType_ = MetricType::Gauge;
  std::set<std::string, std::less<>> declared_;
};

// "\" -> "\\", '"' -> "\"", line feed -> "\n"; everything else as it is.
std::string escapeLabelValue(std::string_view value);
// The HELP text's escaping: backslash and line feed only.
std::string escapeHelp(std::string_view text);
// Integral values in decimal, others in the shortest form that reads back; NaN, +Inf, -Inf.
std::string formatSampleValue(double value);

}  // namespace tarvo
