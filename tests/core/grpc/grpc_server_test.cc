#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/grpc/server.h"
#include "core/net/tcp.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "gtest/gtest.h"

namespace tarsel::grpc_server {
namespace {

TEST(GrpcServer, OneQueuePerCpuTheProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(GrpcServer::QueueCount(), CPU_COUNT(&allowed));

  // Narrowed to one CPU (as by taskset or a cpuset), on a thread of its own
  // so the rest of the test binary keeps its CPUs.
  int narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof(one), &one) == 0) {
      narrowed = GrpcServer::QueueCount();
    }
  }).join();
  EXPECT_EQ(narrowed, 1);
}

namespace health = grpc::health::v1;

// Answers Check on every queue and notes which queue served each call.
class QueueProbe final : public health::Health::AsyncService,
                         public QueuedService {
 public:
  grpc::Service* service() override { return this; }
  // Called once per queue, in the server's queue order.
  void Start(Queue& queue) override { new Call(this, queue, queues_++); }

  std::vector<int> Served() {
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
  }

 private:
  class Call final : public QueueTag {
   public:
    Call(QueueProbe* probe, Queue& queue, int index)
        : probe_(probe), hold_(queue), index_(index), writer_(&ctx_) {
      probe->RequestCheck(&ctx_, &request_, &writer_, queue.cq(), queue.cq(),
                          Tag());
    }
    void Proceed(bool ok) override {
      if (!ok || answered_) {
        delete this;
        return;
      }
      // The next request is posted before this answer leaves, so the
      // client's next call finds one waiting on this queue.
      new Call(probe_, hold_.queue(), index_);
      {
        std::lock_guard<std::mutex> lock(probe_->mu_);
        probe_->served_.push_back(index_);
      }
      answered_ = true;
      health::HealthCheckResponse response;
      response.set_status(health::HealthCheckResponse::SERVING);
      writer_.Finish(response, grpc::Status::OK, Tag());
    }

   private:
    QueueProbe* probe_;
    Queue::Hold hold_;
    const int index_;
    grpc::ServerContext ctx_;
    health::HealthCheckRequest request_;
    grpc::ServerAsyncResponseWriter<health::HealthCheckResponse> writer_;
    bool answered_ = false;
  };

  int queues_ = 0;
  std::mutex mu_;
  std::vector<int> served_;
};

TEST(GrpcServer, DealsConnectionsToItsQueuesInTurn) {
  const int queues = GrpcServer::QueueCount();
  if (queues < 2) GTEST_SKIP() << "one CPU: one queue";
  // The connection limits change how many rand() calls come first.
  ServerLimits none;
  none.max_connection_idle = std::chrono::milliseconds(0);
  ServerLimits idle;
  ServerLimits aged;
  aged.max_connection_age = std::chrono::hours(1);
  for (const ServerLimits& limits : {none, idle, aged}) {
    SCOPED_TRACE(GrpcServer::JitterDraws(limits));
    QueueProbe probe;
    ServerOptions options;
    options.limits = limits;
    auto server = GrpcServer::Build({}, {&probe}, options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    Result<int> fd = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    std::thread serving([&] { (void)(*server)->Serve(*fd); });
    const std::string target = net::LocalAddress(*fd);

    // One connection after the other, each making its calls one at a time:
    // every call of a connection then runs on that connection's queue.
    std::vector<std::vector<int>> by_connection;
    for (int c = 0; c < 2 * queues; ++c) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = grpc::CreateCustomChannel(
          target, grpc::InsecureChannelCredentials(), args);
      auto stub = health::Health::NewStub(channel);
      const size_t before = probe.Served().size();
      for (int call = 0; call < 3; ++call) {
        grpc::ClientContext ctx;
        health::HealthCheckResponse response;
        EXPECT_TRUE(stub->Check(&ctx, {}, &response).ok());
      }
      std::vector<int> served = probe.Served();
      by_connection.emplace_back(served.begin() + before, served.end());
    }
    (*server)->GracefulStop();
    serving.join();
    close(*fd);

    for (int c = 0; c < 2 * queues; ++c) {
      EXPECT_EQ(by_connection[c], std::vector<int>(3, c % queues))
          << "connection " << c;
    }
  }
}

TEST(GrpcServer, ConnectionLimitsSendGoaway) {
  // The transport's connection filter enforces both limits; a lighter
  // filter stack drops it silently, and then idle connections pile up.
  ServerLimits idle;
  idle.max_connection_idle = std::chrono::milliseconds(200);
  ServerLimits aged;
  aged.max_connection_idle = std::chrono::milliseconds(0);
  aged.max_connection_age = std::chrono::milliseconds(200);
  aged.max_connection_age_grace = std::chrono::milliseconds(200);
  for (const ServerLimits& limits : {idle, aged}) {
    SCOPED_TRACE(limits.max_connection_idle.count() ? "idle" : "age");
    QueueProbe probe;
    ServerOptions options;
    options.limits = limits;
    auto server = GrpcServer::Build({}, {&probe}, options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    Result<int> fd = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    std::thread serving([&] { (void)(*server)->Serve(*fd); });

    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(
        net::LocalAddress(*fd), grpc::InsecureChannelCredentials(), args);
    auto stub = health::Health::NewStub(channel);
    grpc::ClientContext ctx;
    health::HealthCheckResponse response;
    EXPECT_TRUE(stub->Check(&ctx, {}, &response).ok());
    ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
    // The server's GOAWAY takes the channel out of READY; without it the
    // connection stays up until the far deadline.
    EXPECT_TRUE(channel->WaitForStateChange(
        GRPC_CHANNEL_READY,
        std::chrono::system_clock::now() + std::chrono::seconds(30)));
    EXPECT_NE(channel->GetState(false), GRPC_CHANNEL_READY);

    (*server)->GracefulStop();
    serving.join();
    close(*fd);
  }
}

TEST(GrpcServer, RefusesCompressedCalls) {
  // The transport would inflate a compressed message whole before any size
  // check; only uncompressed calls are served.
  QueueProbe probe;
  auto server = GrpcServer::Build({}, {&probe});
  ASSERT_TRUE(server.ok()) << server.error().message();
  Result<int> fd = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  std::thread serving([&] { (void)(*server)->Serve(*fd); });
  auto stub = health::Health::NewStub(grpc::CreateChannel(
      net::LocalAddress(*fd), grpc::InsecureChannelCredentials()));
  const struct {
    grpc_compression_algorithm algorithm;
    grpc::StatusCode want;
  } cases[] = {
      {GRPC_COMPRESS_NONE, grpc::StatusCode::OK},
      {GRPC_COMPRESS_GZIP, grpc::StatusCode::UNIMPLEMENTED},
      {GRPC_COMPRESS_DEFLATE, grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(c.algorithm);
    health::HealthCheckRequest request;
    request.set_service(std::string(4096, 'a'));  // worth compressing
    health::HealthCheckResponse response;
    EXPECT_EQ(stub->Check(&ctx, request, &response).error_code(), c.want);
  }
  EXPECT_EQ(probe.Served().size(), 1u);
  (*server)->GracefulStop();
  serving.join();
  close(*fd);
}

TEST(GrpcServer, DealingSeedsPickEachQueueAfterTheJitterDraws) {
  EXPECT_TRUE(GrpcServer::DealingSeeds(1).empty());
  for (unsigned draws : {1u, 2u, 3u}) {
    for (unsigned queues : {2u, 3u, 16u}) {
      std::vector<unsigned> seeds = GrpcServer::DealingSeeds(queues, draws);
      ASSERT_EQ(seeds.size(), queues);
      for (unsigned q = 0; q < queues; ++q) {
        srand(seeds[q]);
        for (unsigned d = 0; d < draws; ++d) (void)rand();
        EXPECT_EQ(static_cast<unsigned>(rand()) % queues, q);
      }
    }
  }
}

}  // namespace
}  // namespace tarsel::grpc_server
