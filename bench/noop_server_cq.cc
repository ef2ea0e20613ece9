// A no-op ext_proc server on gRPC's asynchronous completion-queue API: one
// state-machine object per stream, N completion queues each polled by one
// thread, no thread per stream. It answers every message with the empty
// response of its phase and is the CQ-API floor for the gateway's figures.
#include <grpcpp/grpcpp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/synchronization/mutex.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "local_target.h"
#include "noop_response.h"
#include "shutdown_signal.h"

ABSL_FLAG(std::string, socket, "", "Unix socket path to listen on");
ABSL_FLAG(std::string, addr, "", "loopback HOST:PORT to listen on");
ABSL_FLAG(bool, mutex_deadlock_detection, false,
          "keep abseil's mutex deadlock detector on (Debian's abseil is built "
          "with it on; it costs CPU on every lock gRPC takes)");
ABSL_FLAG(int, threads, 0,
          "completion queues, one polling thread each (0: one per CPU this "
          "process may run on)");
ABSL_FLAG(int, spin, 0,
          "extra work per message: this many rounds of a register-only loop "
          "(5 instructions, one dependent multiply each), to see how a "
          "server that costs more CPU but touches no more memory moves the "
          "other figures");

namespace tarsel::bench {
namespace {

using envoy::service::ext_proc::v3::ExternalProcessor;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;

constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Streams each queue waits for at once, so that a burst of new streams is not
// held back by one accept at a time.
constexpr int kAcceptsPerQueue = 16;

// One completion queue and the streams on it, accepts included. The queue
// may only be shut down once none of them is left: a stream that the server
// cancels at shutdown still has to Finish on it.
class Queue {
 public:
  Queue(ExternalProcessor::AsyncService& service,
        std::unique_ptr<grpc::ServerCompletionQueue> cq)
      : service_(service), cq_(std::move(cq)) {}

  // Posts one accept for the next stream.
  void Accept();
  // Runs the streams of this queue until it is shut down and drained.
  void Poll();
  // Call after the server's Shutdown has returned: no stream is accepted any
  // more and the open ones have been cancelled, so they all end soon.
  void Shutdown() {
    for (int n = streams_.load(); n != 0; n = streams_.load()) {
      streams_.wait(n);
    }
    cq_->Shutdown();
  }

  void StreamAdded() { streams_.fetch_add(1, std::memory_order_relaxed); }
  void StreamRemoved() {
    if (streams_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      streams_.notify_all();
    }
  }

 private:
  ExternalProcessor::AsyncService& service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  // Streams alive. Only a live stream (or main, before serving) creates one,
  // so once this reaches zero after shutdown it stays there.
  std::atomic<int> streams_{0};
};

// Rounds of Spin per message; set once before serving.
int spin_rounds = 0;

// Work that stays in registers: the compiler may not drop the loop, since the
// value passes through an asm statement each round.
void Spin() {
  uint64_t x = 1;
  for (int i = 0; i < spin_rounds; ++i) {
    x = x * 6364136223846793005u + 1;
    asm volatile("" : "+r"(x));
  }
}

// One ext_proc stream as a state machine. It has one operation outstanding at
// a time, so the stream itself is the tag and its state says which operation
// completed. Only the thread of its queue touches it, so it needs no lock.
class Stream {
 public:
  Stream(ExternalProcessor::AsyncService& service, Queue& queue,
         grpc::ServerCompletionQueue& cq)
      : queue_(queue), io_(&context_) {
    queue_.StreamAdded();
    service.RequestProcess(&context_, &io_, &cq, &cq, this);
  }
  ~Stream() { queue_.StreamRemoved(); }

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Advances the stream after its outstanding operation completed with `ok`.
  void Proceed(bool ok) {
    switch (state_) {
      case State::kAccepting:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        queue_.Accept();
        Read();
        return;
      case State::kReading:
        // A failed read is the client's half-close or a cancellation.
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        SetEmptyResponse(request_, response_);
        Spin();
        state_ = State::kWriting;
        io_.Write(response_, this);
        return;
      case State::kWriting:
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::INTERNAL, "send failed"));
          return;
        }
        Read();
        return;
      case State::kFinishing:
        delete this;
        return;
    }
  }

 private:
  enum class State { kAccepting, kReading, kWriting, kFinishing };

  void Read() {
    state_ = State::kReading;
    io_.Read(&request_, this);
  }

  void Finish(const grpc::Status& status) {
    state_ = State::kFinishing;
    io_.Finish(status, this);
  }

  Queue& queue_;
  grpc::ServerContext context_;
  grpc::ServerAsyncReaderWriter<ProcessingResponse, ProcessingRequest> io_;
  State state_ = State::kAccepting;
  ProcessingRequest request_;
  ProcessingResponse response_;
};

void Queue::Accept() { new Stream(service_, *this, *cq_); }

void Queue::Poll() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) static_cast<Stream*>(tag)->Proceed(ok);
}

int Run(const std::string& address, int threads) {
  ExternalProcessor::AsyncService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<Queue>> queues;
  queues.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    queues.push_back(
        std::make_unique<Queue>(service, builder.AddCompletionQueue()));
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::cerr << "noop-server-cq: cannot listen on " << address << "\n";
    return 1;
  }

  std::vector<std::thread> pollers;
  for (auto& queue : queues) {
    for (int i = 0; i < kAcceptsPerQueue; ++i) queue->Accept();
    pollers.emplace_back([&queue] { queue->Poll(); });
  }
  std::cerr << "noop-server-cq: listening on " << address << " with " << threads
            << " completion queues" << std::endl;

  int signal_number = WaitForShutdownSignal();
  std::cerr << "noop-server-cq: signal " << signal_number << ", shutting down"
            << std::endl;
  // The pollers keep running while the server and then the queues shut down:
  // the open streams' last completions arrive on the queues.
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  for (auto& queue : queues) queue->Shutdown();
  for (auto& poller : pollers) poller.join();
  return 0;
}

}  // namespace
}  // namespace tarsel::bench

int main(int argc, char** argv) {
  tarsel::bench::BlockShutdownSignals();
  absl::ParseCommandLine(argc, argv);
  if (!absl::GetFlag(FLAGS_mutex_deadlock_detection)) {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  }
  auto address = tarsel::bench::ListenAddress(absl::GetFlag(FLAGS_socket),
                                              absl::GetFlag(FLAGS_addr));
  if (!address.ok()) {
    std::cerr << "noop-server-cq: " << address.error().message() << "\n";
    return 2;
  }
  tarsel::bench::spin_rounds = std::max(0, absl::GetFlag(FLAGS_spin));
  int threads = absl::GetFlag(FLAGS_threads);
  if (threads <= 0) {
    // As the gateway does: one queue per CPU this process may run on.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    threads =
        sched_getaffinity(0, sizeof(allowed), &allowed) == 0
            ? std::max(1, CPU_COUNT(&allowed))
            : std::max(1,
                       static_cast<int>(std::thread::hardware_concurrency()));
  }
  return tarsel::bench::Run(*address, threads);
}
