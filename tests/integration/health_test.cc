// The gRPC health service of the real binary: what a proxy's health checks
// of the ext_proc cluster see while the gateway serves and once it stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"
#include "support/gateway_process.h"

namespace tarsel::testing {
namespace {

namespace health = grpc::health::v1;
using Status = health::HealthCheckResponse::ServingStatus;

const std::string kExtProc = ep::ExternalProcessor::service_full_name();

// Check of `service`; the status, or UNKNOWN with the call's error.
Status Check(health::Health::Stub& stub, const std::string& service,
             grpc::Status* call = nullptr) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  health::HealthCheckRequest req;
  req.set_service(service);
  health::HealthCheckResponse resp;
  grpc::Status st = stub.Check(&ctx, req, &resp);
  if (call) *call = st;
  return st.ok() ? resp.status() : health::HealthCheckResponse::UNKNOWN;
}

// One open Watch call.
struct Watch {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<health::HealthCheckResponse>> reader;

  Watch(health::Health::Stub& stub, const std::string& service) {
    // A missing update fails the test instead of hanging it.
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::seconds(20));
    health::HealthCheckRequest req;
    req.set_service(service);
    reader = stub.Watch(&ctx, req);
  }
  // The next status pushed; UNKNOWN when the call ended instead.
  Status Next() {
    health::HealthCheckResponse resp;
    return reader->Read(&resp) ? resp.status()
                               : health::HealthCheckResponse::UNKNOWN;
  }
};

TEST(HealthService, ServingUntilShutdownBeginsThenNotServingWhileDraining) {
  GatewayProcess gw({"--addr", "127.0.0.1:0"});
  std::string target = gw.WaitStarted();
  ASSERT_FALSE(target.empty());
  auto channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = health::Health::NewStub(channel);

  for (const std::string& service : {std::string(), kExtProc}) {
    EXPECT_EQ(Check(*stub, service), health::HealthCheckResponse::SERVING)
        << "service \"" << service << "\"";
  }
  grpc::Status unknown;
  Check(*stub, "no.such.Service", &unknown);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);

  Watch overall(*stub, ""), extproc(*stub, kExtProc),
      stranger(*stub, "no.such.Service");
  EXPECT_EQ(overall.Next(), health::HealthCheckResponse::SERVING);
  EXPECT_EQ(extproc.Next(), health::HealthCheckResponse::SERVING);
  EXPECT_EQ(stranger.Next(), health::HealthCheckResponse::SERVICE_UNKNOWN);

  // An ext_proc stream that stays open across the signal, so that the
  // process is still draining when the health checks look.
  auto ext = ep::ExternalProcessor::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = ext->Process(&ctx);
  ep::ProcessingResponse resp;
  ASSERT_TRUE(stream->Write(Headers({{":path", "/mcp"}})));
  ASSERT_TRUE(stream->Read(&resp));

  gw.Signal(SIGTERM);
  EXPECT_EQ(overall.Next(), health::HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(extproc.Next(), health::HealthCheckResponse::NOT_SERVING);
  // Then every Watch ends, so that none holds the drain open.
  for (Watch* w : {&overall, &extproc, &stranger}) {
    EXPECT_EQ(w->Next(), health::HealthCheckResponse::UNKNOWN);
    EXPECT_EQ(w->reader->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // A check made now is answered NOT_SERVING, or refused once the server
  // has stopped taking calls; never SERVING.
  for (const std::string& service : {std::string(), kExtProc}) {
    grpc::Status call;
    Status s = Check(*stub, service, &call);
    EXPECT_TRUE(s == health::HealthCheckResponse::NOT_SERVING || !call.ok())
        << "service \"" << service << "\" answered " << s;
  }

  // The health status changes nothing for the stream still open.
  ASSERT_TRUE(
      stream->Write(Body(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                         R"("params":{"name":"github__create_issue"}})")));
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.request_body().response().header_mutation().set_headers_size(),
            2);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(gw.Wait(), 0);
}

}  // namespace
}  // namespace tarsel::testing
