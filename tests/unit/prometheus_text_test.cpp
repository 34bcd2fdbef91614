/*
 * Pins the exact text the Prometheus writer produces and the calls it refuses. The free functions
 * for escaping and number formatting are checked against tables of input and expected text, and
 * the builder against one whole document. There, family() writes the header lines and opens a
 * family, the sample() calls chained on it add that family's lines, and take() hands over the
 * text. Calls that break this order or the naming rules must throw std::logic_error.
 */
#include "common/prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarvo {
namespace {

// Both functions escape backslash and newline, but only label values escape the double quote,
// because they stand between quotes in the output. The last input has a backslash, a quote and a
// real line break in a row, so escaping twice would show.
TEST(PrometheusTextTest, LabelValuesAndHelpAreEscapedAsTheFormatSays) {
  struct Case {
    std::string input, label, help;
  };
  const Case cases[] = {
      {"/api/users/:uuid", "/api/users/:uuid", "/api/users/:uuid"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"tab\tand \xc3\xa9", "tab\tand \xc3\xa9", "tab\tand \xc3\xa9"},
      {R"(\"
)", R"(\\\"\n)", R"(\\"\n)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.input), c.label) << c.input;
    EXPECT_EQ(escapeHelp(c.input), c.help) << c.input;
  }
}

// A stream's default six digits would turn 1765712345.123456 into 1.76571e+09, while a fixed 17
// digits would spoil 0.1. The check compares text, not numbers, since NaN is unequal even to
// itself.
TEST(PrometheusTextTest, ValuesReadBackAndSpecialValuesUseTheFormatsWords) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1765712345.123456, "1765712345.123456"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSampleValue(c.value), c.text) << c.text;
}

TEST(PrometheusTextTest, EachFamilyHasHelpAndTypeOnceBeforeItsSamplesInWrittenOrder) {
  PrometheusText out;
  out.family("b_requests_total", MetricType::Counter, "Requests.\nBy route.")
      .sample({{"route", "/a"}, {"code", "2xx"}}, std::uint64_t{3})
      .sample({{"route", "say \"x\""}, {"code", "4xx"}}, std::uint64_t{1});
  out.family("a_depth", MetricType::Gauge, "Depth.").sample({}, std::int64_t{-1});
  // The suffix is joined to the name on the sample line only: HELP and TYPE keep `c_seconds`, the
  // samples read `c_seconds_sum` and `c_seconds_count`.
  out.family("c_seconds", MetricType::Summary, "Time.")
      .sample({}, 0.25, "_sum")
      .sample({}, std::uint64_t{2}, "_count");
  out.family("d_empty", MetricType::Gauge, "No sample yet.");
  EXPECT_EQ(out.take(),
            "# HELP b_requests_total Requests.\\nBy route.\n"
            "# TYPE b_requests_total counter\n"
            "b_requests_total{route=\"/a\",code=\"2xx\"} 3\n"
            "b_requests_total{route=\"say \\\"x\\\"\",code=\"4xx\"} 1\n"
            "# HELP a_depth Depth.\n"
            "# TYPE a_depth gauge\n"
            "a_depth -1\n"
            "# HELP c_seconds Time.\n"
            "# TYPE c_seconds summary\n"
            "c_seconds_sum 0.25\n"
            "c_seconds_count 2\n"
            "# HELP d_empty No sample yet.\n"
            "# TYPE d_empty gauge\n");
}

TEST(PrometheusTextTest, MisuseIsAProgrammingFault) {
  struct Case {
    const char* what;
    std::function<void(PrometheusText&)> misuse;
  };
  const Case cases[] = {
      {"counter without _total",
       [](PrometheusText& out) { out.family("requests", MetricType::Counter, "x"); }},
      {"family twice",
       [](PrometheusText& out) {
         out.family("depth", MetricType::Gauge, "x");
         out.family("depth", MetricType::Gauge, "x");
       }},
      {"metric name with a dash",
       [](PrometheusText& out) { out.family("bad-name", MetricType::Gauge, "x"); }},
      {"metric name starting with a digit",
       [](PrometheusText& out) { out.family("1st", MetricType::Gauge, "x"); }},
      {"sample before any family",
       [](PrometheusText& out) { out.sample({}, std::int64_t{1}); }},
      {"reserved label name",
       [](PrometheusText& out) {
         out.family("depth", MetricType::Gauge, "x").sample({{"__name__", "y"}}, std::int64_t{1});
       }},
      {"label name with a dot",
       [](PrometheusText& out) {
         out.family("depth", MetricType::Gauge, "x").sample({{"a.b", "y"}}, std::int64_t{1});
       }},
      {"summary suffix on a counter",
       [](PrometheusText& out) {
         out.family("runs_total", MetricType::Counter, "x").sample({}, 1.0, "_sum");
       }},
      {"other suffix on a summary",
       [](PrometheusText& out) {
         out.family("time_seconds", MetricType::Summary, "x").sample({}, 1.0, "_bucket");
       }},
  };
  for (const Case& c : cases) {
    // A new builder for each case: several cases declare `depth`, and a shared one would throw for
    // the duplicate name instead of the misuse under test.
    PrometheusText out;
    EXPECT_THROW(c.misuse(out), std::logic_error) << c.what;
  }
}

}  // namespace
}  // namespace tarvo
