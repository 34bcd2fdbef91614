/*
 * Builds one snapshot of the running process from /proc texts. readProcessStats reads the files
 * and hands their text to parsers that do no I/O, then turns the kernel's ticks and pages into
 * seconds and bytes. The system-wide stat file is needed because a process's start is given only
 * relative to boot. No state is kept between calls.
 */
#include "metrics/process_stats.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "metrics/proc_fields.h"

namespace tarvo {
namespace {

// The whole text must be a decimal number: an empty field, a trailing unit or a value beyond 64
// bits gives none, so a damaged field cannot pass as 0.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Each line of `text` in turn.
template <typename Visit>
void eachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (visit(text.substr(0, end))) return;
    // A last line without a line break has been visited by now. Leaving here is needed because
    // npos + 1 wraps to 0, which would remove nothing and loop forever.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

Result<ProcStatFields> parseProcessStat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return fail("no command name");
  // After the name: state (field 3), then fields 4, 5, ... of proc(5).
  const auto rest = splitFields(text.substr(close + 1));
  // rest[0] is field 3, so field 14 is rest[11]; index must be at least 3. A field past the end
  // comes back empty, which number() refuses, so short and malformed lines share one check.
  auto field = [&rest](std::size_t index) -> std::string_view {
    return rest.size() > index - 3 ? rest[index - 3] : std::string_view();
  };
  const auto utime = number(field(14)), stime = number(field(15)), start = number(field(22)),
             vsize = number(field(23)), rss = number(field(24));
  if (!utime || !stime || !start || !vsize || !rss) return fail("short or malformed stat line");
  return ProcStatFields{*utime, *stime, *start, *vsize, *rss};
}

Result<std::uint64_t> parseBootTime(std::string_view text) {
  std::optional<std::uint64_t> bootTime;
  eachLine(text, [&](std::string_view line) {
    const auto parts = splitFields(line);
    if (parts.size() == 2 && parts[0] == "btime") bootTime = number(parts[1]);
    return parts.size() > 0 && parts[0] == "btime";
  });
  if (!bootTime) return fail("no btime line");
  return *bootTime;
}

Result<std::optional<std::uint64_t>> parseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kName = "Max open files";
  std::optional<std::string_view> soft;
  eachLine(text, [&](std::string_view line) {
    if (!line.starts_with(kName)) return false;
    const auto parts = splitFields(line.substr(kName.size()));
    if (!parts.empty()) soft = parts[0];
    return true;
  });
  if (!soft) return fail("no Max open files line");
  if (*soft == "unlimited") return std::optional<std::uint64_t>();
  const auto limit = number(*soft);
  if (!limit) return fail("bad Max open files limit");
  return std::optional<std::uint64_t>(*limit);
}

Result<ProcessStats> readProcessStats(const std::filesystem::path& root) {
  const std::filesystem::path self = root / "proc/self";
  auto statText = readWholeFile(self / "stat");
  if (!statText) return fail("read stat: " + statText.error().message);
  auto stat = parseProcessStat(*statText);
  if (!stat) return fail("parse stat: " + stat.error().message);
  auto systemText = readWholeFile(root / "proc/stat");
  if (!systemText) return fail("read proc/stat: " + systemText.error().message);
  auto bootTime = parseBootTime(*systemText);
  if (!bootTime) return fail("parse proc/stat: " + bootTime.error().message);

  std::error_code ec;
  std::uint64_t openFds = 0;
  // The listing holds a descriptor of its own while it runs, and that one is counted too. A failed
  // open or step also ends the loop, so ec must be checked before the count is used.
  for (std::filesystem::directory_iterator it(self / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++openFds;
  }
  if (ec) return fail("list fd: " + ec.message());

  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  ProcessStats stats;
  // At 100 ticks a second, 250 user and 50 system ticks give 3 s.
  stats.cpuSeconds = static_cast<double>(stat->userTicks + stat->systemTicks) / ticks;
  stats.startTimeSeconds =
      static_cast<double>(*bootTime) + static_cast<double>(stat->startTicks) / ticks;
  stats.residentBytes = stat->residentPages * pageSize;
  stats.virtualBytes = stat->virtualBytes;
  stats.openFds = openFds;
  if (auto limits = readWholeFile(self / "limits")) {
    if (auto limit = parseMaxOpenFiles(*limits)) stats.maxFds = *limit;
  }
  return stats;
}

}  // namespace tarvo
