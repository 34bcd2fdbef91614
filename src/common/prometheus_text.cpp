/*
 * Builds metrics text by appending to one string. A family call checks the name, records it and
 * writes the header lines; the sample calls after it reuse the stored name and type through one
 * shared line-opening step, then add the value and a line feed. A name that breaks the rules
 * throws instead of producing output that a scraper would refuse.
 */
#include "common/prometheus_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tarvo {
namespace {

// Plain ranges rather than isalpha, whose answer depends on the locale.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Metric names may also hold ':' (reserved for recording rules; we never write one).
bool validName(std::string_view name) {
  if (name.empty() || !isNameStart(name.front())) return false;
  for (char c : name) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
  }
  // Reached only by a value outside the enumerators.
  return "untyped";
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so a backslash added by an escape is not escaped again.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A double quote stays as it is because help text, unlike a label value, is not written between
  // quotes.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatSampleValue(double value) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 32> text{};
  // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars writes
  // no terminating null, hence the string is built up to the returned end.
  auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  return std::string(text.data(), end);
}

PrometheusText& PrometheusText::family(std::string_view name, MetricType type,
                                       std::string_view help) {
  if (!validName(name)) throw std::logic_error("bad metric name: " + std::string(name));
  if (type == MetricType::Counter && !name.ends_with("_total")) {
    throw std::logic_error("counter without _total: " + std::string(name));
  }
  // The checks all come before the first append, so a refused family leaves the output unchanged.
  // The name stays recorded for the writer's lifetime, even after other families have been
  // written.
  if (!declared_.emplace(name).second) {
    throw std::logic_error("metric family written twice: " + std::string(name));
  }
  current_ = name;
  currentType_ = type;
  out_.append("# HELP ").append(name).append(" ").append(escapeHelp(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(typeName(type)).append("\n");
  return *this;
}

void PrometheusText::beginSample(std::initializer_list<MetricLabel> labels,
                                 std::string_view suffix) {
  if (current_.empty()) throw std::logic_error("sample before any metric family");
  const bool summaryPart = suffix == "_sum" || suffix == "_count";
  // An empty suffix suits every type; "_sum" on a gauge, or "_max" on a summary, throws.
  if (!suffix.empty() && !(currentType_ == MetricType::Summary && summaryPart)) {
    throw std::logic_error("bad sample suffix for " + current_ + ": " + std::string(suffix));
  }
  out_.append(current_).append(suffix);
  if (labels.size() == 0) {
    out_ += ' ';
    return;
  }
  // The first label is preceded by the opening brace and later ones by a comma: a=1 and b=2 give
  // {a="1",b="2"}.
  char separator = '{';
  for (const MetricLabel& label : labels) {
    // Prometheus reserves label names that begin with two underscores for its internal use.
    if (!validName(label.name) || label.name.starts_with("__")) {
      throw std::logic_error("bad label name: " + std::string(label.name));
    }
    out_ += separator;
    out_.append(label.name).append("=\"").append(escapeLabelValue(label.value)).append("\"");
    separator = ',';
  }
  out_.append("} ");
}

PrometheusText& PrometheusText::sample(std::initializer_list<MetricLabel> labels, double value,
                                       std::string_view suffix) {
  beginSample(labels, suffix);
  out_.append(formatSampleValue(value)).append("\n");
  return *this;
}

// Integers have their own overloads so that counts above 2^53 keep every digit, which a double
// could not promise.
PrometheusText& PrometheusText::sample(std::initializer_list<MetricLabel> labels,
                                       std::uint64_t value, std::string_view suffix) {
  beginSample(labels, suffix);
  out_.append(std::to_string(value)).append("\n");
  return *this;
}

PrometheusText& PrometheusText::sample(std::initializer_list<MetricLabel> labels,
                                       std::int64_t value, std::string_view suffix) {
  beginSample(labels, suffix);
  out_.append(std::to_string(value)).append("\n");
  return *this;
}

}  // namespace tarvo
