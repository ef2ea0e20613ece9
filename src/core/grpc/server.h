// A gRPC server that serves connections accepted from a listening socket we
// opened ourselves, so that the listener's errors, address and cleanup stay
// in our hands.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log/logger.h"
#include "core/net/connection_gate.h"

namespace tarsel::grpc_server {

// What one peer may make the server hold. Each has an operator's setting;
// the defaults keep a gateway under the attacks of the attack suite within
// a few hundred MiB.
struct ServerLimits {
  // Memory the transport may account for all connections together (read
  // buffers, metadata, messages being received). Under pressure it first
  // closes idle connections, then resets the streams holding the most.
  int64_t memory_bytes = int64_t{256} << 20;
  // Metadata one call may carry: policies travel in a stream's initial
  // metadata and grow with their rules.
  int max_metadata_bytes = 4 << 20;
  // Streams open at once on one connection; more are refused by the
  // transport.
  int max_streams_per_connection = 100;
  // A connection without streams for this long is sent GOAWAY and closed;
  // zero: never.
  std::chrono::milliseconds max_connection_idle = std::chrono::minutes(10);
  // A connection this old is sent GOAWAY; its streams then have the grace
  // period to end before it is closed. Zero: no age limit.
  std::chrono::milliseconds max_connection_age{0};
  std::chrono::milliseconds max_connection_age_grace = std::chrono::minutes(5);
  net::GateLimits gate;
};

struct ServerOptions {
  ServerLimits limits;
  // Warnings of the accept loop.
  log::Logger logger;
  // Runs after connections have been seen closed; may be empty.
  std::function<void()> connections_closed;
};

// Work waiting on one of the server's completion queues: the queue's thread
// calls Proceed when the operation posted with Tag() completes. Objects that
// have at most one operation outstanding can be their own tag.
class QueueTag {
 public:
  virtual void Proceed(bool ok) = 0;
  void* Tag() { return this; }

 protected:
  ~QueueTag() = default;
};

// One completion queue of the server, polled by one thread of its own.
class Queue {
 public:
  explicit Queue(std::unique_ptr<grpc::ServerCompletionQueue> cq)
      : cq_(std::move(cq)) {}

  grpc::ServerCompletionQueue* cq() { return cq_.get(); }

  // Keeps the queue open while its holder lives. Whatever may still post an
  // operation on the queue holds it: shutting a queue down while a call still
  // has to post on it aborts the process.
  class Hold {
   public:
    explicit Hold(Queue& queue) : queue_(queue) {
      queue_.holds_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Hold() {
      if (queue_.holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        queue_.holds_.notify_all();
      }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Queue& queue() const { return queue_; }

   private:
    Queue& queue_;
  };

 private:
  friend class GrpcServer;
  void Poll();
  void ShutdownWhenReleased();

  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::atomic<int> holds_{0};
  std::thread poller_;
};

// A service whose calls run on the server's completion queues, without a
// thread per call.
class QueuedService {
 public:
  virtual ~QueuedService() = default;
  virtual grpc::Service* service() = 0;
  // Posts the first requests for new calls on `queue`; called once per queue
  // after the server has started and before the queue is polled.
  virtual void Start(Queue& queue) = 0;
};

class GrpcServer {
 public:
  // Builds and starts the gRPC machinery for `services` and `queued` (not yet
  // accepting). The services must outlive the server. `queued` run on
  // QueueCount() completion queues, each polled by one thread. The transport
  // sets no limit of its own on received messages (their services enforce
  // theirs, so that every oversized message is seen and reported alike);
  // `options.limits` bound what it holds.
  static Result<std::unique_ptr<GrpcServer>> Build(
      const std::vector<grpc::Service*>& services,
      const std::vector<QueuedService*>& queued = {},
      ServerOptions options = {});

  // One completion queue per CPU the calling thread may run on (its
  // affinity, which taskset and container cpusets narrow), not per CPU of
  // the machine: two pollers sharing one core wake each other for every
  // event and spend more on switching than on the work.
  static int QueueCount();

  ~GrpcServer();

  // Accepts connections on `listen_fd` until GracefulStop, then returns none
  // once the graceful stop has completed; returns an error when accepting
  // fails for good. A connection reaches the transport only once it has
  // sent the HTTP/2 client preface (see net::ConnectionGate). Does not close
  // `listen_fd`; `accepting_done`, when set, runs once accepting has stopped
  // for good (before the graceful stop completes), which is when the listener
  // may be closed.
  Error Serve(int listen_fd,
              const std::function<void()>& accepting_done = nullptr);

  // Stops accepting, refuses new streams and waits, without a time limit,
  // until the active streams have ended.
  void GracefulStop();

  grpc::Server* server() { return server_.get(); }

  // A connection's calls go to its completion queue while that queue has a
  // request posted. gRPC's own listener deals connections to the queues in
  // turn, but gives one added from a descriptor queue `rand() % queues`,
  // drawn right after `draws` other rand() calls (see JitterDraws). Left
  // to glibc's fixed sequence, three connections of four went to one queue
  // of two, and the thread of the other one idled and woke over and over
  // while the first had a backlog. So Serve seeds rand() before adding a
  // connection with the next of these seeds, one per queue in order, which
  // deals connections out in turn again. A rand() call from elsewhere in
  // between only puts that connection on a queue at random, as before.
  // Empty for fewer than two queues.
  static std::vector<unsigned> DealingSeeds(unsigned queues,
                                            unsigned draws = 1);
  // The rand() calls a new connection makes before its queue is drawn: one,
  // and the connection-age filter's jitter draws when an idle or age limit
  // puts that filter on the connection (one for its default age, one more
  // for a configured age).
  static unsigned JitterDraws(const ServerLimits& limits);

 private:
  GrpcServer() = default;
  // Hands a connection that passed the gate to the transport.
  void Admit(int fd);

  // Declared before the server, which must go first.
  std::vector<std::unique_ptr<Queue>> queues_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<unsigned> seeds_;  // DealingSeeds; used under mu_
  size_t next_seed_ = 0;
  std::unique_ptr<net::ConnectionGate> gate_;
};

}  // namespace tarsel::grpc_server
