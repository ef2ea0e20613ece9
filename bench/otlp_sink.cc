// An OTLP/gRPC receiver for benchmarks: accepts trace and metric exports on a
// loopback port, counts what arrives and throws it away, so that a gateway
// with tracing at ratio 1 pays for exporting its spans and nothing here piles
// up. On SIGINT or SIGTERM it prints the counts as one JSON line.
//
// By default a trace export is not decoded into messages: its spans are
// counted by walking the wire, so that the sink takes little of the cores it
// shares with the servers and the load generator. --decode parses every
// request into the generated messages instead, as a collector would.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/wire_format_lite.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "shutdown_signal.h"

ABSL_FLAG(int, port, 0,
          "TCP port on 127.0.0.1 to listen on (0: the system picks one)");
ABSL_FLAG(std::string, port_file, "",
          "write the bound port to this file once serving");
ABSL_FLAG(bool, decode, false,
          "parse every trace export into messages instead of walking the wire");

namespace tarsel::bench {
namespace {

namespace otlp_trace = opentelemetry::proto::collector::trace::v1;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

constexpr std::string_view kTraceExport =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
constexpr std::string_view kMetricsExport =
    "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

// Field 2 is scope_spans in ResourceSpans and spans in ScopeSpans; field 1 is
// resource_spans in the request. Returns -1 when the bytes are not a request.
int64_t CountSpans(CodedInputStream& in, int depth) {
  const int nested = depth == 0 ? 1 : 2;
  int64_t n = 0;
  while (uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == nested &&
        WireFormatLite::GetTagWireType(tag) ==
            WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t len = 0;
      if (!in.ReadVarint32(&len)) return -1;
      if (depth == 2) {
        ++n;
        if (!in.Skip(static_cast<int>(len))) return -1;
        continue;
      }
      auto limit = in.PushLimit(static_cast<int>(len));
      int64_t inner = CountSpans(in, depth + 1);
      if (inner < 0 || !in.ConsumedEntireMessage()) return -1;
      in.PopLimit(limit);
      n += inner;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return -1;
    }
  }
  return in.ConsumedEntireMessage() ? n : -1;
}

int64_t CountSpans(grpc::ByteBuffer* buf, bool decode) {
  grpc::ProtoBufferReader reader(buf);
  if (decode) {
    otlp_trace::ExportTraceServiceRequest req;
    if (!req.ParseFromZeroCopyStream(&reader)) return -1;
    int64_t n = 0;
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) n += ss.spans_size();
    }
    return n;
  }
  CodedInputStream in(&reader);
  return CountSpans(in, 0);
}

struct Counts {
  std::atomic<int64_t> trace_calls{0};
  std::atomic<int64_t> spans{0};
  std::atomic<int64_t> metric_calls{0};
  std::atomic<int64_t> rejected{0};
};

// One unary export: read the request, answer with an empty response (the
// encoding of both Export responses with nothing partially rejected).
class ExportReactor final : public grpc::ServerGenericBidiReactor {
 public:
  ExportReactor(grpc::GenericCallbackServerContext* ctx, Counts* counts,
                bool decode)
      : ctx_(ctx), counts_(counts), decode_(decode) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    const std::string& method = ctx_->method();
    if (method == kTraceExport) {
      int64_t n = CountSpans(&request_, decode_);
      if (n < 0) {
        counts_->rejected.fetch_add(1, std::memory_order_relaxed);
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "not an ExportTraceServiceRequest"));
        return;
      }
      counts_->trace_calls.fetch_add(1, std::memory_order_relaxed);
      counts_->spans.fetch_add(n, std::memory_order_relaxed);
    } else if (method == kMetricsExport) {
      counts_->metric_calls.fetch_add(1, std::memory_order_relaxed);
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, method));
      return;
    }
    grpc::Slice empty;
    response_ = grpc::ByteBuffer(&empty, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  Counts* counts_;
  bool decode_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class Sink final : public grpc::CallbackGenericService {
 public:
  explicit Sink(bool decode) : decode_(decode) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* ctx) override {
    return new ExportReactor(ctx, &counts_, decode_);
  }

  std::string Json() const {
    return "{\"trace_exports\":" + std::to_string(counts_.trace_calls.load()) +
           ",\"spans\":" + std::to_string(counts_.spans.load()) +
           ",\"metric_exports\":" +
           std::to_string(counts_.metric_calls.load()) +
           ",\"rejected\":" + std::to_string(counts_.rejected.load()) + "}";
  }

 private:
  bool decode_;
  Counts counts_;
};

int Main() {
  BlockShutdownSignals();
  // Every export arrives as a few hundred KiB of fresh slices. With glibc's
  // default thresholds each one is served from memory the heap had just given
  // back, so the sink page-faulted it in and released it again per export,
  // and each release sent TLB shootdown interrupts to the core a server under
  // test was running on. Keep the freed memory instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Loopback only: the sink is for benchmarks on this machine.
  std::string addr = "127.0.0.1:" + std::to_string(absl::GetFlag(FLAGS_port));
  Sink sink(absl::GetFlag(FLAGS_decode));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&sink);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "otlp-sink: cannot listen on " << addr << "\n";
    return 1;
  }
  std::cerr << "otlp-sink: listening on port " << port << "\n";
  if (std::string f = absl::GetFlag(FLAGS_port_file); !f.empty()) {
    // Written whole and then renamed, so that a reader never sees half.
    std::string tmp = f + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::rename(tmp.c_str(), f.c_str());
  }
  WaitForShutdownSignal();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  std::cout << sink.Json() << std::endl;
  return 0;
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  absl::ParseCommandLine(argc, argv);
  return tarsel::bench::Main();
}
