// The cost of one ext_proc message through gRPC on loopback: a client sends a
// ProcessingRequest with request headers on an open Process stream and waits
// for the ProcessingResponse of a server that answers at once. The per-stream
// telemetry cost is compared with this.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"

namespace {

namespace ep = envoy::service::ext_proc::v3;

// Reads and writes strictly alternate, each completion starting the next operation. With one
// operation in flight at a time, a single request and a single response object can be reused for
// the whole stream.
class Reactor : public grpc::ServerBidiReactor<ep::ProcessingRequest,
                                               ep::ProcessingResponse> {
 public:
  Reactor() { StartRead(&req_); }
  void OnReadDone(bool ok) override {
    // A failed read is the normal end: the client has half-closed and no more messages will come.
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    resp_.Clear();
    // Merely taking the mutable field selects this member of the response oneof, leaving its
    // content empty.
    resp_.mutable_request_headers();
    StartWrite(&resp_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    StartRead(&req_);
  }
  // The last callback gRPC makes on a reactor, so the object allocated in Process can free itself
  // here.
  void OnDone() override { delete this; }

 private:
  ep::ProcessingRequest req_;
  ep::ProcessingResponse resp_;
};

class Service : public ep::ExternalProcessor::CallbackService {
  grpc::ServerBidiReactor<ep::ProcessingRequest, ep::ProcessingResponse>*
  Process(grpc::CallbackServerContext*) override {
    return new Reactor;
  }
};

void BM_ExtProcMessageRoundTrip(benchmark::State& state) {
  Service service;
  // BuildAndStart stores the port the system picked here, so the channel must be created after it.
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto stub = ep::ExternalProcessor::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  ep::ProcessingRequest req;
  auto* headers = req.mutable_request_headers()->mutable_headers();
  for (auto [k, v] :
       {std::pair{":method", "POST"},
        {":path", "/mcp"},
        {":authority", "mcp.internal:8080"},
        {"content-type", "application/json"},
        {"traceparent",
         "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
        {"user-agent", "bench"}}) {
    auto* h = headers->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  ep::ProcessingResponse resp;
  for (auto _ : state) {
    // One message is outstanding at a time, so an iteration is a full round trip and not pipelined
    // throughput.
    if (!stream->Write(req) || !stream->Read(&resp)) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  // The half-close fails the server's pending read, which makes it finish the stream. Reading
  // until false drains what is left before the status is collected.
  stream->WritesDone();
  while (stream->Read(&resp)) {
  }
  (void)stream->Finish();
  server->Shutdown();
}
// Much of the work runs on gRPC's threads, so the CPU time of this one would understate it.
BENCHMARK(BM_ExtProcMessageRoundTrip)->UseRealTime();

}  // namespace
