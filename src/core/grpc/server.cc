#include "core/grpc/server.h"

#include <errno.h>
#include <fcntl.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarsel::grpc_server {

void Queue::Poll() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Proceed(ok);
}

void Queue::ShutdownWhenReleased() {
  for (int n = holds_.load(); n != 0; n = holds_.load()) holds_.wait(n);
  cq_->Shutdown();
}

int GrpcServer::QueueCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

unsigned GrpcServer::JitterDraws(const ServerLimits& limits) {
  const bool age = limits.max_connection_age.count() > 0;
  const bool filter = age || limits.max_connection_idle.count() > 0;
  return 1 + (filter ? 1 : 0) + (age ? 1 : 0);
}

std::vector<unsigned> GrpcServer::DealingSeeds(unsigned queues,
                                               unsigned draws) {
  std::vector<unsigned> seeds;
  if (queues < 2) return seeds;
  for (unsigned q = 0; q < queues; ++q) {
    // Each residue turns up within a few seeds; the bound only guards
    // against a rand() that never yields one.
    for (unsigned seed = 1; seed <= 1u << 16; ++seed) {
      srand(seed);
      for (unsigned d = 0; d < draws; ++d) (void)rand();
      if (static_cast<unsigned>(rand()) % queues == q) {
        seeds.push_back(seed);
        break;
      }
    }
    if (seeds.size() != q + 1) return {};
  }
  return seeds;
}

Result<std::unique_ptr<GrpcServer>> GrpcServer::Build(
    const std::vector<grpc::Service*>& services,
    const std::vector<QueuedService*>& queued, ServerOptions options) {
  std::unique_ptr<GrpcServer> out(new GrpcServer());
  grpc::ServerBuilder builder;
  for (grpc::Service* s : services) builder.RegisterService(s);
  for (QueuedService* s : queued) builder.RegisterService(s->service());
  if (!queued.empty()) {
    const int n = QueueCount();
    for (int i = 0; i < n; ++i) {
      out->queues_.push_back(
          std::make_unique<Queue>(builder.AddCompletionQueue()));
    }
  }
  // The transport holds a whole message before its own size check anyway,
  // and a message it refuses ends like a cancellation, unreported.
  builder.SetMaxReceiveMessageSize(-1);
  // Only uncompressed messages: this transport inflates a compressed one
  // whole, before any size check (a 1 MiB gzip message of zeros becomes
  // 1 GiB), with or without a receive limit. A call that declares gzip or
  // deflate is refused with UNIMPLEMENTED before its message is read. Envoy
  // does not compress ext_proc messages.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  const ServerLimits& limits = options.limits;
  grpc::ResourceQuota quota("ext_proc");
  quota.Resize(static_cast<size_t>(limits.memory_bytes));
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE,
                             limits.max_metadata_bytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             limits.max_streams_per_connection);
  auto ms = [](std::chrono::milliseconds d) {
    return static_cast<int>(std::min<int64_t>(d.count(), INT32_MAX));
  };
  // No GRPC_ARG_MINIMAL_STACK: it drops the filter that enforces the idle
  // and age limits below, with no warning.
  if (limits.max_connection_idle.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                               ms(limits.max_connection_idle));
  }
  if (limits.max_connection_age.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS,
                               ms(limits.max_connection_age));
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                               ms(limits.max_connection_age_grace));
  }
  out->server_ = builder.BuildAndStart();
  if (!out->server_) {
    // Nothing was posted: the queues only need shutting down and draining.
    for (auto& q : out->queues_) {
      q->cq()->Shutdown();
      q->Poll();
    }
    out->stopping_ = out->stopped_ = true;
    return Error::New("grpc: cannot start server");
  }
  out->seeds_ = DealingSeeds(out->queues_.size(), JitterDraws(limits));
  GrpcServer* raw_server = out.get();
  out->gate_ = std::make_unique<net::ConnectionGate>(
      limits.gate, [raw_server](int fd) { raw_server->Admit(fd); },
      std::move(options.connections_closed), std::move(options.logger));
  for (auto& q : out->queues_) {
    for (QueuedService* s : queued) s->Start(*q);
    Queue* raw = q.get();
    q->poller_ = std::thread([raw] { raw->Poll(); });
  }
  return out;
}

GrpcServer::~GrpcServer() { GracefulStop(); }

void GrpcServer::Admit(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    close(fd);
    return;
  }
  if (!seeds_.empty()) srand(seeds_[next_seed_++ % seeds_.size()]);
  grpc::AddInsecureChannelFromFd(server_.get(), fd);
}

Error GrpcServer::Serve(int listen_fd,
                        const std::function<void()>& accepting_done) {
  Error err = gate_->Run(listen_fd);
  if (accepting_done) accepting_done();
  if (err) return err;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return Error();
}

void GrpcServer::GracefulStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (gate_) gate_->Stop();
  if (server_) {
    server_->Shutdown();  // no deadline: active streams run to their end
    server_->Wait();
  }
  // The pollers ran the streams to their end; they stop once the last call
  // that may still post on their queue has gone.
  for (auto& q : queues_) q->ShutdownWhenReleased();
  for (auto& q : queues_) {
    if (q->poller_.joinable()) q->poller_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace tarsel::grpc_server
