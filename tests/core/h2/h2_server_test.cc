// The nghttp2 transport against real peers: gRPC C++ clients (ext_proc
// stream, health, reflection, an unknown method) and nghttp2's own client.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/h2/health.h"
#include "core/h2/reflection.h"
#include "core/h2/serving.h"
#include "envoy/service/ext_proc/v3/external_processor.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace tarsel::h2 {
namespace {

using envoy::service::ext_proc::v3::ExternalProcessor;
using envoy::service::ext_proc::v3::ProcessingRequest;
using envoy::service::ext_proc::v3::ProcessingResponse;
using namespace std::chrono_literals;

constexpr char kProcess[] =
    "/envoy.service.ext_proc.v3.ExternalProcessor/Process";

// What the handlers of one test saw, in order, across threads.
class Events {
 public:
  // Called from the server's side while the test's own thread reads or waits, hence the lock. Each
  // waiter scans the whole list again on a wakeup.
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until `e` was seen (30 s at most).
  bool WaitFor(const std::string& e) {
    // Nothing is consumed: an event recorded before the call satisfies it at once, so a second
    // wait for the same text does not wait for a second event.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      return std::find(seen_.begin(), seen_.end(), e) != seen_.end();
    });
  }
  // Returns true once there are at least `n`; a test that needs an exact number has to count in
  // seen() afterwards.
  bool WaitForCount(const std::string& e, long n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      return std::count(seen_.begin(), seen_.end(), e) >= n;
    });
  }
  // Returns a copy, so a test can search it without the lock while handlers may still be adding.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Echoes each request body back as a body mutation; half-close ends the call
// OK. A body "hold" is not answered, so that deadlines and resets can land.
class Echo final : public CallHandler {
 public:
  // Without an "x-test" header the event is "start " with its trailing space.
  Echo(Call& call, Events& events) : call_(call), events_(events) {
    events_.Add("start " + std::string(call.Metadata("x-test").value_or("")));
  }
  // The last event of a call. Tests wait for it before judging seen(), because the client's Finish
  // can return while the server is still ending its side; after it, this handler adds nothing
  // more.
  ~Echo() override { events_.Add("destroyed"); }
  void OnMessage(std::string_view message) override {
    ProcessingRequest req;
    ASSERT_TRUE(req.ParseFromArray(message.data(), int(message.size())));
    const std::string& body = req.request_body().body();
    // Keeps just the first 16 bytes, so that large bodies do not fill the event list. Short ones
    // such as "hold" stay whole and can be waited for by name.
    events_.Add("message " + body.substr(0, 16));
    if (body == "hold") {
      // From here on a half-close no longer finishes the call. It stays open until a reset, a
      // deadline or the server's shutdown ends it.
      held_ = true;
      return;
    }
    if (body == "linger") held_ = true;  // answered, but kept open
    // The message is reused, so what the previous answer set is dropped before the new one is
    // built.
    resp_.Clear();
    resp_.mutable_request_body()
        ->mutable_response()
        ->mutable_body_mutation()
        ->set_body(body);
    call_.Send(resp_);
  }
  void OnHalfClose() override {
    events_.Add("half-close");
    if (!held_) call_.Finish({});
  }
  void OnReset() override { events_.Add("reset"); }
  void OnReceiveFailed(const Status& s) override {
    // Records the numeric gRPC code, so RESOURCE_EXHAUSTED shows up as "failed 8".
    events_.Add("failed " + std::to_string(int(s.code)));
  }
  void OnDeadline() override { events_.Add("deadline"); }

 private:
  Call& call_;
  Events& events_;
  ProcessingResponse resp_;  // reused for every answer
  bool held_ = false;
};

class EchoFactory final : public CallHandlerFactory {
 public:
  explicit EchoFactory(Events& e) : events_(e) {}
  // Each call gets an Echo of its own, with its own held_ flag, while all of them write to the one
  // Events of the fixture.
  CallHandlerPtr Create(Call& call) override {
    return std::make_unique<Echo>(call, events_);
  }
  Events& events_;
};

class H2Server : public ::testing::Test {
 protected:
  // Also called from test bodies that need other limits. SetUp has already started a default
  // server by then, so those tests first reset serving_, which stops and closes the old one. The
  // new server listens on a newly picked port, which is why the channel is made again here, after
  // the listener exists.
  void SetUpServing(Limits limits = {}) {
    serving_ = std::make_unique<testing::Serving>(limits);
    ASSERT_TRUE(serving_->ok());
    serving_->server().Register(kProcess, &echo_);
    health_ = std::make_unique<Health>(
        serving_->server(), std::vector<std::string>{
                                "envoy.service.ext_proc.v3.ExternalProcessor"});
    reflection_ = std::make_unique<Reflection>(
        serving_->server(),
        std::vector<std::string>{"envoy.service.ext_proc.v3.ExternalProcessor",
                                 "grpc.health.v1.Health"});
    serving_->Start();
    // Creating the channel does not connect it; the first call does.
    channel_ = grpc::CreateChannel(serving_->target(),
                                   grpc::InsecureChannelCredentials());
  }
  void SetUp() override { SetUpServing(); }

  static ProcessingRequest Body(const std::string& body) {
    ProcessingRequest req;
    req.mutable_request_body()->set_body(body);
    return req;
  }

  // Declared first and so destroyed last: handlers that are torn down with serving_ still write
  // "destroyed" into it. Moving it below serving_ would leave them with a dangling reference.
  Events events_;
  EchoFactory echo_{events_};
  std::unique_ptr<testing::Serving> serving_;
  // Health and Reflection were given serving_'s server, so they are declared after it and are
  // destroyed before it when the fixture ends.
  std::unique_ptr<Health> health_;
  std::unique_ptr<Reflection> reflection_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(H2Server, BidiStreamInOrderThenHalfClose) {
  auto stub = ExternalProcessor::NewStub(channel_);
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-test", "metadata seen");
  auto stream = stub->Process(&ctx);
  // Several messages written before any answer is read.
  for (std::string b : {"one", "two", "three"})
    ASSERT_TRUE(stream->Write(Body(b)));
  for (std::string b : {"one", "two", "three"}) {
    ProcessingResponse resp;
    ASSERT_TRUE(stream->Read(&resp));
    EXPECT_EQ(resp.request_body().response().body_mutation().body(), b);
  }
  // Half-closes the call. Echo then finishes it, so the next Read returns false instead of
  // blocking, which also shows that no fourth answer was sent.
  ASSERT_TRUE(stream->WritesDone());
  ProcessingResponse extra;
  EXPECT_FALSE(stream->Read(&extra));
  grpc::Status status = stream->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  // The comparison below covers the complete list, so it has to wait for the final event.
  ASSERT_TRUE(events_.WaitFor("destroyed"));
  EXPECT_EQ(events_.seen(),
            (std::vector<std::string>{"start metadata seen", "message one",
                                      "message two", "message three",
                                      "half-close", "destroyed"}));
}

TEST_F(H2Server, CancelIsAResetNotAHalfClose) {
  auto stub = ExternalProcessor::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  ASSERT_TRUE(stream->Write(Body("one")));
  ProcessingResponse resp;
  // Having the answer in hand proves that the handler exists and has run. A cancel sent earlier
  // could end the call before the server ever saw it.
  ASSERT_TRUE(stream->Read(&resp));
  ctx.TryCancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(events_.WaitFor("destroyed"));
  auto seen = events_.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "reset"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "half-close"), seen.end());
}

// grpc-js cancels with END_STREAM and then RST_STREAM; a handler that has
// not ended its call yet (as one waiting a grace period would not) must see
// the reset after the half-close. gRPC's core reads both as an end of stream.
TEST_F(H2Server, GrpcJsCancelAfterHalfCloseIsAReset) {
  if (system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed (scripts/deps.sh)";
  // The serialized message is binary, so it travels inside the JSON file as two hex digits per
  // byte: 0x0a becomes "0a". The "linger" body is answered but sets held_, which keeps the call
  // open past the half-close so that the reset has a handler to reach.
  std::string hex;
  // The unsigned type matters: a negative char would be widened and print as more than two digits.
  for (unsigned char c : Body("linger").SerializeAsString()) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  const std::string input = ::testing::TempDir() + "h2_cancel.json";
  FILE* f = std::fopen(input.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, R"({"target":"%s","streams":3,"messages":["%s","%s"]})",
               serving_->target().c_str(), hex.c_str(), hex.c_str());
  std::fclose(f);
  // The client's stderr is merged into its output, so a failure message shows it. The `timeout`
  // keeps a stuck client from blocking the test for more than 120 seconds.
  const std::string cmd = "cd '" + std::string(TARSEL_TESTS_DIR) +
                          "/js' && timeout 120 node cancel_client.js < '" +
                          input + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the shell's exit status, which is zero only if the client itself exited with
  // zero. All output has been read by then.
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "canceled 3\n");
  // The client opens three streams, each with its own handler. The resets are counted only after
  // the third handler is gone, since waiting for one would leave the other two racing with the
  // count.
  ASSERT_TRUE(events_.WaitForCount("destroyed", 3));
  auto seen = events_.seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "reset"), 3);
}

TEST_F(H2Server, OversizedMessageRefusedFromItsPrefix) {
  // The budget is smaller than the message: had the body been gathered, the
  // budget, not the size check, would have refused it.
  serving_.reset();
  // The budget is 1 MiB and the message one byte over 4 MiB, so both limits would refuse it. The
  // status text checked below tells which one did.
  Limits limits;
  limits.buffered_bytes = 1 << 20;
  SetUpServing(limits);
  auto stub = ExternalProcessor::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  ProcessingRequest req = Body("");
  // Two tags and two 4-byte lengths around the body.
  std::string body(4194305 - 10, 'x');
  // Each of the two nested fields adds a one-byte tag and a four-byte length: 4194295 + 5 =
  // 4194300 for the inner message, and 5 more make 4194305, one byte over the limit of 4194304.
  req.mutable_request_body()->set_body(body);
  ASSERT_EQ(req.ByteSizeLong(), 4194305u);
  // The result is ignored because the server may end the call while the client is still sending.
  // The status from Finish is what counts.
  stream->Write(req);
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(),
            "Received message larger than max (4194305 vs. 4194304)");
  ASSERT_TRUE(events_.WaitFor("destroyed"));
  EXPECT_TRUE(events_.WaitFor("failed 8"));
  // A refused message must leave nothing charged to the shared budget, or later streams would run
  // short.
  EXPECT_EQ(serving_->server().buffered_bytes(), 0);
}

TEST_F(H2Server, SharedBudgetEndsTheStreamThatWouldExceedIt) {
  serving_.reset();
  Limits limits;
  limits.buffered_bytes = 1 << 20;
  SetUpServing(limits);
  auto stub = ExternalProcessor::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  // 2097152 bytes pass the 4194304-byte size check but exceed the 1048576-byte budget, so this
  // time the budget is what refuses the message.
  stream->Write(Body(std::string(2 << 20, 'y')));  // under the size limit
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(),
            "server memory for buffered messages exhausted");
  ASSERT_TRUE(events_.WaitFor("destroyed"));
  EXPECT_EQ(serving_->server().buffered_bytes(), 0);
  // A message that fits still goes through on a new stream.
  grpc::ClientContext ctx2;
  auto again = stub->Process(&ctx2);
  // 102400 bytes fit the budget only if the refused stream's share was given back. It is a new
  // stream on the same channel.
  ASSERT_TRUE(again->Write(Body(std::string(100 << 10, 'z'))));
  ProcessingResponse resp;
  ASSERT_TRUE(again->Read(&resp));
  again->WritesDone();
  EXPECT_TRUE(again->Finish().ok());
}

TEST_F(H2Server, UnknownMethodIsUnimplemented) {
  // The generic stub takes the method name as a string, so it can call one for which no generated
  // stub exists.
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  grpc::ByteBuffer req, resp;
  auto call = stub.PrepareUnaryCall(&ctx, "/no.Such/Method", req, &cq);
  call->StartCall();
  grpc::Status status;
  // `status` and `resp` are filled in asynchronously and may be read only after Next returns. This
  // is the one operation on the queue, so the tag's value is never compared.
  call->Finish(&resp, &status, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(H2Server, HealthCheckAndWatch) {
  namespace hv = grpc::health::v1;
  auto stub = hv::Health::NewStub(channel_);
  // Makes a new ClientContext for each call, because gRPC does not allow one to be reused.
  auto check = [&](const std::string& service, hv::HealthCheckResponse* r) {
    grpc::ClientContext ctx;
    hv::HealthCheckRequest req;
    req.set_service(service);
    return stub->Check(&ctx, req, r);
  };
  hv::HealthCheckResponse r;
  ASSERT_TRUE(check("", &r).ok());
  EXPECT_EQ(r.status(), hv::HealthCheckResponse::NOT_SERVING);
  // Check reports a name it does not know as a failed call, while Watch, further down, keeps the
  // stream open and sends SERVICE_UNKNOWN as a status.
  EXPECT_EQ(check("unknown.Service", &r).error_code(),
            grpc::StatusCode::NOT_FOUND);

  grpc::ClientContext wctx;
  hv::HealthCheckRequest wreq;
  wreq.set_service("envoy.service.ext_proc.v3.ExternalProcessor");
  auto watch = stub->Watch(&wctx, wreq);
  // Watch sends the current status at once. It has to be read here, so that the Read after
  // Serving() returns the change and not this first status.
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), hv::HealthCheckResponse::NOT_SERVING);
  grpc::ClientContext uctx;
  hv::HealthCheckRequest ureq;
  ureq.set_service("unknown.Service");
  auto unknown = stub->Watch(&uctx, ureq);
  ASSERT_TRUE(unknown->Read(&r));
  EXPECT_EQ(r.status(), hv::HealthCheckResponse::SERVICE_UNKNOWN);

  health_->Serving();
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), hv::HealthCheckResponse::SERVING);
  ASSERT_TRUE(check("", &r).ok());
  EXPECT_EQ(r.status(), hv::HealthCheckResponse::SERVING);

  health_->NotServing();
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), hv::HealthCheckResponse::NOT_SERVING);
  // NotServing is final for watchers: they get the last status and then the end of the stream with
  // UNAVAILABLE, with no further update to wait for.
  EXPECT_FALSE(watch->Read(&r));
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The unknown one ends too, without a new status.
  EXPECT_FALSE(unknown->Read(&r));
  EXPECT_EQ(unknown->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // Serving after NotServing changes nothing.
  health_->Serving();
  ASSERT_TRUE(check("", &r).ok());
  EXPECT_EQ(r.status(), hv::HealthCheckResponse::NOT_SERVING);
}

// The v1 and v1alpha generated types have the same method and field names, so one body tests both
// and only the types differ.
template <typename Stub, typename Req, typename Resp>
void CheckReflection(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = Stub::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  Req req;
  Resp resp;
  req.set_list_services("");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&resp));
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service())
    names.push_back(s.name());
  // The fixture names just the first two services; the two reflection services are added by
  // Reflection itself. The comparison also fixes the order.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "envoy.service.ext_proc.v3.ExternalProcessor",
                "grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                "grpc.reflection.v1alpha.ServerReflection"}));

  // The request kinds share a oneof, so setting this one clears list_services and the same request
  // object can be reused.
  req.set_file_containing_symbol("envoy.service.ext_proc.v3.ExternalProcessor");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&resp));
  // More than one file is expected because the answer carries the symbol's file together with
  // files it depends on. The symbol's own file must come first, as checked below.
  ASSERT_GT(resp.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto first;
  ASSERT_TRUE(first.ParseFromString(
      resp.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(first.name(), "envoy/service/ext_proc/v3/external_processor.proto");

  req.set_file_containing_symbol("no.such.Symbol");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&resp));
  // An unknown symbol is reported inside a response message. The stream stays usable and still
  // ends with an OK status.
  EXPECT_EQ(resp.error_response().error_code(),
            int(grpc::StatusCode::NOT_FOUND));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(H2Server, ReflectionBothVersions) {
  namespace v1 = grpc::reflection::v1;
  namespace v1a = grpc::reflection::v1alpha;
  CheckReflection<v1::ServerReflection, v1::ServerReflectionRequest,
                  v1::ServerReflectionResponse>(channel_);
  CheckReflection<v1a::ServerReflection, v1a::ServerReflectionRequest,
                  v1a::ServerReflectionResponse>(channel_);
}

TEST_F(H2Server, DrainLetsOpenStreamsFinish) {
  auto stub = ExternalProcessor::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  ASSERT_TRUE(stream->Write(Body("one")));
  ProcessingResponse resp;
  ASSERT_TRUE(stream->Read(&resp));
  // `false` asks for the state without starting a connection.
  ASSERT_EQ(channel_->GetState(false), GRPC_CHANNEL_READY);
  // Drain blocks until the open stream ends or the grace has passed, so it needs a thread of its
  // own while this one goes on using the stream.
  std::thread drain([&] { serving_->Drain(30s); });
  // The GOAWAY takes the channel out of READY; the stream goes on.
  EXPECT_TRUE(channel_->WaitForStateChange(
      GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 30s));
  ASSERT_TRUE(stream->Write(Body("two")));
  ASSERT_TRUE(stream->Read(&resp));
  EXPECT_EQ(resp.request_body().response().body_mutation().body(), "two");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  drain.join();  // returns once the connection has no open stream
  EXPECT_EQ(serving_->server().connection_count(), 0);
}

TEST_F(H2Server, DrainDeadlineResetsWhatIsLeft) {
  auto stub = ExternalProcessor::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->Process(&ctx);
  ASSERT_TRUE(stream->Write(Body("hold")));
  // "hold" gets no answer to read, so the event is what shows that the call is open on the server
  // before the drain begins.
  ASSERT_TRUE(events_.WaitFor("message hold"));
  serving_->Drain(200ms);
  ASSERT_TRUE(events_.WaitFor("reset"));
  EXPECT_FALSE(stream->Finish().ok());
}

TEST_F(H2Server, IdleAndAgeLimitsSendGoaway) {
  Limits idle;
  idle.idle_timeout = 200ms;
  Limits age;
  age.idle_timeout = 0ms;
  age.max_age = 200ms;
  age.age_grace = 200ms;
  // Each round replaces the server and the channel, so the second does not inherit a connection
  // from the first.
  for (const Limits& limits : {idle, age}) {
    serving_.reset();
    SetUpServing(limits);
    namespace hv = grpc::health::v1;
    auto stub = hv::Health::NewStub(channel_);
    grpc::ClientContext ctx;
    hv::HealthCheckResponse r;
    // This call brings the connection up and then ends, leaving it without an open stream.
    ASSERT_TRUE(stub->Check(&ctx, {}, &r).ok());
    ASSERT_EQ(channel_->GetState(false), GRPC_CHANNEL_READY);
    // Without the GOAWAY the connection stays up until the far deadline.
    EXPECT_TRUE(channel_->WaitForStateChange(
        GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 30s));
    // Passing `false` matters here: asking to connect could bring the channel back to READY.
    EXPECT_NE(channel_->GetState(false), GRPC_CHANNEL_READY);
  }
}

// nghttp2's own client: what a plain HTTP/2 request gets.
std::string Nghttp(const std::string& args) {
  // Returns everything nghttp printed, with stderr merged in; `-v` makes it print the response
  // headers and `-t 10` limits its waiting. The exit status is dropped, so callers judge the text
  // alone. If popen fails the text is empty and their searches fail.
  std::string out;
  FILE* p = popen(("nghttp -v -t 10 " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST_F(H2Server, PlainHttp2Requests) {
  if (system("command -v nghttp >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nghttp (nghttp2-client) not installed";
  const std::string base = "http://" + serving_->target();
  // `args` is passed through the shell, hence the quotes around headers. Every string in `want`
  // must occur somewhere in the output. `-d` makes the request a POST, and /dev/null gives it an
  // empty body, so the server sees a half-close with no message.
  struct Case {
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      // Not gRPC at all.
      {base + "/", {":status: 415"}},
      // gRPC's content type, but not POST.
      {"-H 'content-type: application/grpc' -H 'te: trailers' " + base +
           kProcess,
       {":status: 200", "grpc-status: 2", "grpc-message: Bad method header"}},
      // POST without "te: trailers".
      {"-d /dev/null -H 'content-type: application/grpc' " + base + kProcess,
       {":status: 200", "grpc-status: 2", "grpc-message: Missing :te header"}},
      // An unknown method: trailers only.
      {"-d /dev/null -H 'content-type: application/grpc' -H 'te: trailers' " +
           base + "/no.Such/Method",
       {":status: 200", "grpc-status: 12"}},
      // A known method with no message: the half-close ends it OK.
      {"-d /dev/null -H 'content-type: application/grpc+proto' "
       "-H 'te: trailers' " +
           base + kProcess,
       {":status: 200", "grpc-status: 0"}},
  };
  for (const Case& c : cases) {
    std::string out = Nghttp(c.args);
    for (const std::string& w : c.want)
      EXPECT_NE(out.find(w), std::string::npos) << c.args << "\n" << out;
  }
}

// The deadline from "grpc-timeout" is the server's own: nghttp sets the
// header but never cancels, so only the server can end the held call.
TEST_F(H2Server, DeadlineReachesTheHandler) {
  if (system("command -v nghttp >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nghttp (nghttp2-client) not installed";
  const std::string body = Body("hold").SerializeAsString();
  // nghttp sends the file as it is, so the file must hold a complete gRPC frame: the prefix with
  // the length, then the message. For "hold" the message is 8 bytes: 4 for the text and 2 for each
  // of the two nested fields.
  unsigned char prefix[kPrefixBytes];
  EncodePrefix(static_cast<uint32_t>(body.size()), prefix);
  const std::string file = ::testing::TempDir() + "h2_hold.bin";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(prefix, 1, kPrefixBytes, f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  // "200m" means 200 milliseconds. nghttp half-closes after the file, but the held handler does
  // not finish on that, so the call is still open when the time runs out.
  std::string out = Nghttp("-d '" + file +
                           "' -H 'content-type: application/grpc' "
                           "-H 'te: trailers' -H 'grpc-timeout: 200m' http://" +
                           serving_->target() + kProcess);
  EXPECT_NE(out.find("grpc-status: 4"), std::string::npos) << out;
  EXPECT_NE(out.find("grpc-message: Deadline Exceeded"), std::string::npos);
  ASSERT_TRUE(events_.WaitFor("destroyed"));
  auto seen = events_.seen();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "deadline"), seen.end());
  // The server ended this call itself, so the handler hears of the deadline and not of a reset by
  // the peer.
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "reset"), seen.end());
}

}  // namespace
}  // namespace tarsel::h2
