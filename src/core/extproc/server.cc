#include "core/extproc/server.h"

#include <errno.h>
#include <fcntl.h>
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

namespace tarsel::extproc {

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

std::vector<unsigned> GrpcServer::DealingSeeds(unsigned queues) {
  std::vector<unsigned> seeds;
  if (queues < 2) return seeds;
  for (unsigned q = 0; q < queues; ++q) {
    // Each residue turns up within a few seeds; the bound only guards
    // against a rand() that never yields one.
    for (unsigned seed = 1; seed <= 1u << 16; ++seed) {
      srand(seed);
      (void)rand();  // the connection-age jitter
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
    const std::vector<QueuedService*>& queued) {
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
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxMetadataBytes);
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
  out->seeds_ = DealingSeeds(out->queues_.size());
  for (auto& q : out->queues_) {
    for (QueuedService* s : queued) s->Start(*q);
    Queue* raw = q.get();
    q->poller_ = std::thread([raw] { raw->Poll(); });
  }
  return out;
}

GrpcServer::~GrpcServer() { GracefulStop(); }

Error GrpcServer::Serve(int listen_fd,
                        const std::function<void()>& accepting_done) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    listen_fd_ = listen_fd;
    if (stopping_) ::shutdown(listen_fd, SHUT_RDWR);
  }
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      backoff = std::chrono::milliseconds(5);
      if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        close(fd);
        continue;
      }
      if (!seeds_.empty()) srand(seeds_[next_seed_++ % seeds_.size()]);
      grpc::AddInsecureChannelFromFd(server_.get(), fd);
      continue;
    }
    int err = errno;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
    }
    if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EMFILE ||
        err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO ||
        err == EPERM) {
      // Temporary: back off and try again rather than stop serving.
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (accepting_done) accepting_done();
    return Error::New(std::string("accept: ") + std::strerror(err));
  }
  if (accepting_done) accepting_done();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return Error();
}

void GrpcServer::GracefulStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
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

}  // namespace tarsel::extproc
