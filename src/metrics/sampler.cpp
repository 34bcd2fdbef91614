/*
 * Turns the kernel's running totals into rates by keeping the previous reading and measuring the
 * difference. The constructor takes the first CPU and interface readings, and each sample() then
 * computes CPU use and bandwidth against the kept ones and replaces them. Memory is a plain
 * snapshot and needs no history. A reading that fails gives 0 for its figure instead of failing
 * the sample. The kept state has no lock, so calls on one sampler must not overlap.
 */
#include "metrics/sampler.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "metrics/proc_fields.h"

namespace tarvo {
namespace {

// An unsigned decimal number; 0 when the text is not one.
std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// The later fields of the cpu line, such as irq, softirq and steal, are not part of this total, so
// CPU use is a share of these five only.
std::uint64_t total(const CpuCounters& c) { return c.user + c.nice + c.system + c.idle + c.iowait; }

// A counter that went backwards (an interface re-created, another interface picked) measures
// nothing for this interval; the new reading becomes the base.
double rate(std::uint64_t now, std::uint64_t before, double seconds) {
  if (now < before || seconds <= 0) return 0;
  // Bytes to megabits per second: 12,500,000 bytes over 10 s give 10. The check above also keeps
  // the unsigned subtraction from wrapping.
  return static_cast<double>(now - before) * 8 / 1'000'000 / seconds;
}

}  // namespace

Result<CpuCounters> parseCPUStat(std::string_view text) {
  const auto parts = splitFields(firstLine(text));
  // Linux puts the aggregate line first; anything else is not a reading to measure against.
  if (parts.size() <= 5 || parts[0] != "cpu") return fail("no aggregate cpu line");
  return CpuCounters{number(parts[1]), number(parts[2]), number(parts[3]), number(parts[4]),
                     number(parts[5])};
}

Result<CpuCounters> readCPUStat(const std::filesystem::path& root) {
  auto text = readWholeFile(root / "proc/stat");
  if (!text) return std::unexpected(text.error());
  auto counters = parseCPUStat(*text);
  if (!counters)
    return fail("read " + (root / "proc/stat").string() + ": " + counters.error().message);
  return counters;
}

double parseMemoryUsage(std::string_view text) {
  std::uint64_t totalKb = 0, availableKb = 0;
  while (!text.empty()) {
    const auto parts = splitFields(firstLine(text));
    const auto end = text.find('\n');
    // The text must move on before the short-line test below, or a blank line would be read again
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (parts.size() < 2) continue;
    if (parts[0] == "MemTotal:") totalKb = number(parts[1]);
    if (parts[0] == "MemAvailable:") availableKb = number(parts[1]);
    if (totalKb != 0 && availableKb != 0) break;
  }
  if (totalKb == 0) return 0;
  // With 8000 kB total and 2000 kB available this gives 75. Both values become double before the
  // subtraction, so an available figure above the total gives a negative result and not a huge
  // wrapped one.
  return (static_cast<double>(totalKb) - static_cast<double>(availableKb)) /
         static_cast<double>(totalKb) * 100;
}

double collectMemoryUsage(const std::filesystem::path& root) {
  auto text = readWholeFile(root / "proc/meminfo");
  return text ? parseMemoryUsage(*text) : 0;
}

Result<NetCounters> readNetworkStats(const std::filesystem::path& root, const std::string& name) {
  const auto dir = root / "sys/class/net" / name / "statistics";
  auto rx = readWholeFile(dir / "rx_bytes");
  if (!rx) return std::unexpected(rx.error());
  auto tx = readWholeFile(dir / "tx_bytes");
  if (!tx) return std::unexpected(tx.error());
  // These files end with a line break, which number() would refuse and turn into 0, hence the
  // trimming.
  return NetCounters{number(trimmed(*rx)), number(trimmed(*tx))};
}

std::optional<std::string> defaultRouteInterface(const std::filesystem::path& root) {
  std::ifstream in(root / "proc/net/route");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    const auto parts = splitFields(line);
    if (parts.size() >= 2 && parts[1] == "00000000") return std::string(parts[0]);
  }
  return std::nullopt;
}

MetricsSampler::MetricsSampler(std::filesystem::path root, TimePoint start)
    : root_(std::move(root)), lastSampleTime_(start) {
  // A failed reading here leaves the counters at zero, and the first one that succeeds later is
  // then measured from zero.
  if (auto cpu = readCPUStat(root_)) prevCPUStat_ = *cpu;
  if (auto net = readInterface()) prevNetStats_ = *net;
}

std::optional<NetCounters> MetricsSampler::readInterface() const {
  for (const char* name : kProbedInterfaces) {
    if (auto counters = readNetworkStats(root_, name)) return *counters;
  }
  // A server whose interface has none of the usual names (eno1, ens18, ...) still has one
  // carrying its default route.
  if (auto name = defaultRouteInterface(root_)) {
    if (auto counters = readNetworkStats(root_, *name)) return *counters;
  }
  return std::nullopt;
}

double MetricsSampler::collectCPUUsage() {
  auto reading = readCPUStat(root_);
  if (!reading) return 0;
  const CpuCounters previous = prevCPUStat_;
  // The new reading becomes the base before the checks below, so counters that went backwards
  // spoil one interval and not the ones after it. A failed read returns earlier and keeps the old
  // base.
  prevCPUStat_ = *reading;
  // Counters that went backwards measure nothing for this interval.
  if (total(*reading) < total(previous) || reading->idle < previous.idle) return 0;
  const std::uint64_t deltaTotal = total(*reading) - total(previous);
  const std::uint64_t deltaIdle = reading->idle - previous.idle;
  if (deltaTotal == 0 || deltaIdle > deltaTotal) return 0;
  // Only idle is taken off, so iowait counts as busy: a total up by 1000 with idle up by 750 gives
  // 25.
  return static_cast<double>(deltaTotal - deltaIdle) / static_cast<double>(deltaTotal) * 100;
}

std::pair<double, double> MetricsSampler::collectNetworkBandwidth(
    std::chrono::microseconds interval) {
  auto reading = readInterface();
  if (!reading) return {0, 0};
  const double seconds = std::chrono::duration<double>(interval).count();
  const NetCounters previous = prevNetStats_;
  prevNetStats_ = *reading;
  return {rate(reading->rx, previous.rx, seconds), rate(reading->tx, previous.tx, seconds)};
}

SystemMetrics MetricsSampler::sample(TimePoint now) {
  SystemMetrics metrics;
  metrics.Timestamp = now;
  // Must be taken before lastSampleTime_ moves to now, or the interval would be zero and both
  // bandwidths would come out as 0.
  const auto interval =
      std::chrono::duration_cast<std::chrono::microseconds>(now - lastSampleTime_);
  metrics.CPUUsage = collectCPUUsage();
  metrics.MemoryUsage = collectMemoryUsage(root_);
  std::tie(metrics.RxBandwidth, metrics.TxBandwidth) = collectNetworkBandwidth(interval);
  lastSampleTime_ = now;
  return metrics;
}

}  // namespace tarvo
