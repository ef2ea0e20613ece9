// Statistics of this process's C++ runtime: threads and the malloc heap.
#include <gnu/libc-version.h>
#include <malloc.h>

#include <fstream>
#include <string>

#include "telemetry/prometheus.h"
#include "text.h"

namespace telemetry::prometheus {
namespace {

double Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view v = line;
    if (internal::ConsumePrefix(v, "Threads:")) {
      double n;
      if (internal::Parse(internal::Trim(v), &n)) return n;
    }
  }
  // Reached when the file cannot be read or has no usable "Threads:" line, so 0 means unknown.
  return 0;
}

class RuntimeCollector : public Collector {
 public:
  void Collect(std::vector<MetricFamily>& out) override {
    const auto gauge = [&](const char* name, const char* help, double v) {
      out.push_back({name, help, MetricType::kGauge, {{"", {}, v}}});
    };
    gauge("cpp_threads", "Number of OS threads of the process.", Threads());
    // One snapshot serves all three gauges, so they agree with each other. mallinfo2 counts
    // mmapped blocks (hblkhd) apart from the arenas, so they are added to both the in-use and the
    // mapped figure. With arena 100, uordblks 70, fordblks 30 and hblkhd 50, the gauges read 120,
    // 30 and 150.
    const struct mallinfo2 mi = mallinfo2();
    gauge("cpp_heap_inuse_bytes",
          "Bytes of heap handed out by malloc and not yet freed.",
          static_cast<double>(mi.uordblks + mi.hblkhd));
    gauge("cpp_heap_free_bytes",
          "Bytes held by malloc in its arenas but not in use.",
          static_cast<double>(mi.fordblks));
    gauge("cpp_heap_mapped_bytes",
          "Bytes obtained by malloc from the system, arenas and mmapped "
          "blocks.",
          static_cast<double>(mi.arena + mi.hblkhd));
    Sample info;
    info.labels = {
        {"compiler", internal::Cat("g++ ", __VERSION__)},
        {"libstdcxx", std::to_string(__GLIBCXX__)},
        {"libc", internal::Cat("glibc ", gnu_get_libc_version())},
    };
    info.value = 1;
    // A gauge with the full name, not kInfo: for that type the text renderer would add "_info" to
    // the name in the HELP and TYPE lines, giving "cpp_info_info".
    out.push_back({"cpp_info",
                   "Versions of the compiler, the C++ standard library and the "
                   "C library of this build.",
                   MetricType::kGauge,
                   {std::move(info)}});
  }
};

}  // namespace

std::shared_ptr<Collector> NewRuntimeCollector() {
  return std::make_shared<RuntimeCollector>();
}

}  // namespace telemetry::prometheus
