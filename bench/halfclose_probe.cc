// halfclose-probe: what an ext_proc server sees when a client half-closes,
// cancels, or half-closes and then cancels. It runs a callback-API and a
// sync-API server in this process on Unix sockets, drives each with streams
// that end in one of those ways, and prints, per ending, how often the server
// saw each combination of (read ended, IsCancelled() at that moment, OnCancel
// called, status the client received).
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "noop_response.h"

ABSL_FLAG(int, streams, 200, "streams per server and ending");

namespace tarsel::bench {
namespace {

using envoy::service::ext_proc::v3::ExternalProcessor;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

// What the server saw on one stream.
struct Seen {
  bool read_ended = false;        // a read returned false
  bool cancelled_at_end = false;  // IsCancelled() when that read returned
  bool on_cancel = false;         // OnCancel ran (callback API only)
  auto operator<=>(const Seen&) const = default;
};

// Streams carry their number in the request_headers so that the server can
// file what it saw under the stream.
std::string StreamKey(const ProcessingRequest& request) {
  const auto& headers = request.request_headers().headers().headers();
  return headers.empty() ? "" : headers[0].raw_value();
}

class Log {
 public:
  void Put(const std::string& key, Seen seen) {
    std::lock_guard lock(mu_);
    seen_[key] = seen;
  }
  Seen Take(const std::string& key) {
    // The server files its record when the stream is done, which may come
    // just after the client has its status.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        auto it = seen_.find(key);
        if (it != seen_.end()) return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Seen{};
  }

 private:
  std::mutex mu_;
  std::map<std::string, Seen> seen_;
};

class CallbackStream final
    : public grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse> {
 public:
  CallbackStream(grpc::CallbackServerContext* context, Log& log)
      : context_(context), log_(log) {
    StartRead(&request_);
  }

 private:
  void OnReadDone(bool ok) override {
    if (!ok) {
      seen_.read_ended = true;
      seen_.cancelled_at_end = context_->IsCancelled();
      Finish(grpc::Status::OK);
      return;
    }
    if (key_.empty()) key_ = StreamKey(request_);
    SetEmptyResponse(request_, response_);
    StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "send failed"));
      return;
    }
    StartRead(&request_);
  }
  void OnCancel() override { seen_.on_cancel = true; }
  void OnDone() override {
    log_.Put(key_, seen_);
    delete this;
  }

  grpc::CallbackServerContext* context_;
  Log& log_;
  ProcessingRequest request_;
  ProcessingResponse response_;
  std::string key_;
  Seen seen_;
};

class CallbackProcessor final : public ExternalProcessor::CallbackService {
 public:
  explicit CallbackProcessor(Log& log) : log_(log) {}
  grpc::ServerBidiReactor<ProcessingRequest, ProcessingResponse>* Process(
      grpc::CallbackServerContext* context) override {
    return new CallbackStream(context, log_);
  }

 private:
  Log& log_;
};

class SyncProcessor final : public ExternalProcessor::Service {
 public:
  explicit SyncProcessor(Log& log) : log_(log) {}
  grpc::Status Process(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<ProcessingResponse, ProcessingRequest>* stream)
      override {
    ProcessingRequest request;
    ProcessingResponse response;
    std::string key;
    Seen seen;
    while (true) {
      if (!stream->Read(&request)) {
        seen.read_ended = true;
        break;
      }
      if (key.empty()) key = StreamKey(request);
      SetEmptyResponse(request, response);
      if (!stream->Write(response)) break;
    }
    seen.cancelled_at_end = context->IsCancelled();
    log_.Put(key, seen);
    return grpc::Status::OK;
  }

 private:
  Log& log_;
};

enum class Ending { kWritesDone, kWritesDoneThenCancel, kCancel };

const char* Name(Ending ending) {
  switch (ending) {
    case Ending::kWritesDone:
      return "WritesDone";
    case Ending::kWritesDoneThenCancel:
      return "WritesDone then TryCancel";
    case Ending::kCancel:
      return "TryCancel";
  }
  return "";
}

// Opens one stream, sends request headers, reads the answer, ends the stream
// the given way and returns the client's final status code.
grpc::StatusCode RunStream(ExternalProcessor::Stub& stub,
                           const std::string& key, Ending ending) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(5));
  auto stream = stub.Process(&context);
  ProcessingRequest request;
  auto* header =
      request.mutable_request_headers()->mutable_headers()->add_headers();
  header->set_key("x-probe-stream");
  header->set_raw_value(key);
  ProcessingResponse response;
  stream->Write(request);
  stream->Read(&response);
  if (ending != Ending::kCancel) stream->WritesDone();
  if (ending != Ending::kWritesDone) context.TryCancel();
  return stream->Finish().error_code();
}

void Probe(const char* server_name, const std::string& target, Log& log,
           int streams) {
  auto stub = ExternalProcessor::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  for (Ending ending :
       {Ending::kWritesDone, Ending::kWritesDoneThenCancel, Ending::kCancel}) {
    std::map<std::tuple<Seen, int>, int> tally;
    for (int i = 0; i < streams; ++i) {
      std::string key = std::string(Name(ending)) + "/" + std::to_string(i);
      grpc::StatusCode code = RunStream(*stub, key, ending);
      ++tally[{log.Take(key), static_cast<int>(code)}];
    }
    std::printf("%s server, client %s:\n", server_name, Name(ending));
    for (const auto& [outcome, count] : tally) {
      const auto& [seen, code] = outcome;
      std::printf(
          "  %4d streams: read ended %d, IsCancelled at end %d, OnCancel %d, "
          "client status %d\n",
          count, seen.read_ended, seen.cancelled_at_end, seen.on_cancel, code);
    }
  }
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
  absl::ParseCommandLine(argc, argv);
  using namespace tarsel::bench;
  int streams = absl::GetFlag(FLAGS_streams);
  std::string base = "/tmp/halfclose-probe-" + std::to_string(getpid());
  Log callback_log, sync_log;
  CallbackProcessor callback_service(callback_log);
  SyncProcessor sync_service(sync_log);
  grpc::ServerBuilder callback_builder, sync_builder;
  callback_builder.AddListeningPort("unix:" + base + "-callback.sock",
                                    grpc::InsecureServerCredentials());
  callback_builder.RegisterService(&callback_service);
  sync_builder.AddListeningPort("unix:" + base + "-sync.sock",
                                grpc::InsecureServerCredentials());
  sync_builder.RegisterService(&sync_service);
  auto callback_server = callback_builder.BuildAndStart();
  auto sync_server = sync_builder.BuildAndStart();
  if (!callback_server || !sync_server) return 1;
  Probe("callback", "unix:" + base + "-callback.sock", callback_log, streams);
  Probe("sync", "unix:" + base + "-sync.sock", sync_log, streams);
  callback_server->Shutdown();
  sync_server->Shutdown();
  unlink((base + "-callback.sock").c_str());
  unlink((base + "-sync.sock").c_str());
  return 0;
}
