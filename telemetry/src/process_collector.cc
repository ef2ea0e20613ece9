// The standard process series, read from /proc at scrape time.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "telemetry/prometheus.h"
#include "text.h"

namespace telemetry::prometheus {
namespace {

// Reads to the end of the stream without asking for a size, since files under /proc commonly
// report a size of zero. An unreadable file gives an empty string, which the parsers below treat
// as a missing value.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Soft limit of one row of /proc/self/limits; "unlimited" is the largest
// 64-bit value, as the Go client reports it.
bool SoftLimit(const std::string& limits, std::string_view row, double* out) {
  for (std::string_view line : internal::Split(limits, '\n')) {
    // Removing the row name leaves the soft limit as the first field: "Max open files 1024 4096
    // files" yields 1024. The name itself has spaces, so splitting the whole line would shift the
    // columns.
    if (!internal::ConsumePrefix(line, row)) continue;
    std::vector<std::string_view> fields = internal::Fields(line);
    if (fields.empty()) return false;
    if (fields[0] == "unlimited") {
      *out = static_cast<double>(std::numeric_limits<uint64_t>::max());
      return true;
    }
    return internal::Parse(fields[0], out);
  }
  return false;
}

// Keeps no state between scrapes: each Collect reads /proc again and leaves out most series whose
// source can't be read or parsed.
class ProcessCollector : public Collector {
 public:
  void Collect(std::vector<MetricFamily>& out) override {
    const auto gauge = [&](const char* name, const char* help, double v) {
      out.push_back({name, help, MetricType::kGauge, {{"", {}, v}}});
    };
    const auto counter = [&](const char* name, const char* help, double v) {
      // The suffix belongs to the sample, not the family, so process_cpu_seconds is exposed as
      // process_cpu_seconds_total.
      out.push_back({name, help, MetricType::kCounter, {{"_total", {}, v}}});
    };
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

    // /proc/self/stat: fields after the parenthesised command name.
    const std::string stat = ReadFile("/proc/self/stat");
    // Searches from the right because the command name may itself contain spaces and parentheses;
    // in "7 (a) b) S 1" only the last one closes the name. The substring then skips that
    // parenthesis and the space after it.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::vector<std::string_view> f =
          internal::Split(std::string_view(stat).substr(close + 2), ' ');
      // f[0] is field 3 (state); field N is f[N - 3].
      double utime, stime, start, vsize, rss;
      // These are fields 14, 15, 22, 23 and 24: user time, system time, start time, virtual size
      // and resident pages. All must parse, or none of the series taken from this file are added.
      if (f.size() > 21 && internal::Parse(f[11], &utime) &&
          internal::Parse(f[12], &stime) && internal::Parse(f[19], &start) &&
          internal::Parse(f[20], &vsize) && internal::Parse(f[21], &rss)) {
        // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3 s.
        counter("process_cpu_seconds",
                "Total user and system CPU time spent in seconds.",
                (utime + stime) / ticks);
        gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
              vsize);
        // The kernel counts resident memory in pages: 2560 pages of 4096 bytes are 10485760 bytes.
        gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
              rss * page);
        const double boot = BootTime();
        // Zero means the boot time is unknown. The start time is in ticks since boot, so without
        // it no epoch time can be given.
        if (boot > 0) {
          gauge("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.",
                boot + start / ticks);
        }
      }
    }

    gauge("process_open_fds", "Number of open file descriptors.",
          static_cast<double>(OpenFds()));
    const std::string limits = ReadFile("/proc/self/limits");
    double v;
    if (SoftLimit(limits, "Max open files", &v)) {
      gauge("process_max_fds", "Maximum number of open file descriptors.", v);
    }
    if (SoftLimit(limits, "Max address space", &v)) {
      gauge("process_virtual_memory_max_bytes",
            "Maximum amount of virtual memory available in bytes.", v);
    }

    double rx = 0, tx = 0;
    if (NetDev(&rx, &tx)) {
      counter("process_network_receive_bytes",
              "Number of bytes received by the process over the network.", rx);
      counter("process_network_transmit_bytes",
              "Number of bytes sent by the process over the network.", tx);
    }
  }

 private:
  static double BootTime() {
    const std::string stat = ReadFile("/proc/stat");
    for (std::string_view line : internal::Split(stat, '\n')) {
      if (internal::ConsumePrefix(line, "btime ")) {
        double v;
        if (internal::Parse(line, &v)) return v;
      }
    }
    return 0;
  }

  // Hidden names skip "." and "..". With descriptors 0, 1 and 2 open, the listing shows four
  // entries, counting its own, and the result is 3.
  static int OpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    int n = 0;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n - 1;  // the descriptor of the listing itself
  }

  // Sums received and sent bytes over the interfaces of the process's
  // network namespace.
  static bool NetDev(double* rx, double* tx) {
    const std::string dev = ReadFile("/proc/self/net/dev");
    bool any = false;
    for (std::string_view line : internal::Split(dev, '\n')) {
      // Interface rows have a colon and the two header rows don't. Splitting there also works when
      // no space separates the name from the first number.
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::vector<std::string_view> f =
          internal::Fields(line.substr(colon + 1));
      double r, t;
      // Column 0 after the colon is bytes received and column 8 is bytes sent. The loopback
      // interface is counted like the others.
      if (f.size() >= 9 && internal::Parse(f[0], &r) &&
          internal::Parse(f[8], &t)) {
        *rx += r;
        *tx += t;
        any = true;
      }
    }
    // Tells a namespace with no traffic, which reports zeros, from a file that gave no usable row,
    // for which both counters are left out.
    return any;
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() {
  return std::make_shared<ProcessCollector>();
}

}  // namespace telemetry::prometheus
