/*
 * Checks the wrappers that run one step of a stream and turn the way it ends into an Outcome. A
 * step is a callable that returns Continue, returns Finish with a status, or throws. The recovery
 * wrapper turns a throw into an INTERNAL status, the disconnect wrapper turns a peer's departure
 * into an OK end, and the chain applies both to a single step.
 */
#include "core/grpc/interceptors.h"

#include <stdexcept>
#include <string>

#include "gtest/gtest.h"

namespace tarsel::grpc_server {
namespace {

using grpc::Status;
using grpc::StatusCode;

TEST(RecoveryInterceptor, AFaultEndsTheStreamWithInternal) {
  struct Case {
    const char* name;
    void (*fault)();
    std::string want;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); },
       "recovered: boom"},
      {"anything else", [] { throw 42; }, "recovered: unknown fault"},
  };
  for (const Case& c : cases) {
    Outcome out = RecoveryInterceptor("/test.S/M", [&]() -> Outcome {
      // Throws in both rows, so the Continue below is not reached. If a fault did return, done
      // would stay false and the first check would fail.
      c.fault();
      return Outcome::Continue();
    });
    EXPECT_TRUE(out.done) << c.name;
    EXPECT_EQ(out.status.error_code(), StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(out.status.error_message(), c.want) << c.name;
  }

  // Without a fault the step's own outcome passes through.
  Outcome out = RecoveryInterceptor("/test.S/M", [] {
    return Outcome::Finish(Status(StatusCode::NOT_FOUND, "nope"));
  });
  EXPECT_TRUE(out.done);
  EXPECT_EQ(out.status.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(out.status.error_message(), "nope");
  // Continue leaves done false, which tells the caller that the stream goes on.
  EXPECT_FALSE(RecoveryInterceptor("/test.S/M", [] {
                 return Outcome::Continue();
               }).done);
}

TEST(DisconnectInterceptor, APeersDisconnectIsANormalEnd) {
  struct Case {
    Status in;
    StatusCode want;
    std::string want_message;
  } cases[] = {
      {Status(StatusCode::CANCELLED, "Cancelled"), StatusCode::OK, ""},
      {Status(StatusCode::UNAVAILABLE, "transport is closing"), StatusCode::OK,
       ""},
      // Unavailable for any other reason is a failure the peer should see.
      {Status(StatusCode::UNAVAILABLE, "upstream down"),
       StatusCode::UNAVAILABLE, "upstream down"},
      {Status(StatusCode::INTERNAL, "transport is closing"),
       StatusCode::INTERNAL, "transport is closing"},
      {Status::OK, StatusCode::OK, ""},
  };
  // Code and message decide together: "transport is closing" counts as a disconnect under
  // UNAVAILABLE but stays a failure under INTERNAL. A status turned into OK also loses its
  // message, as "Cancelled" does.
  for (const Case& c : cases) {
    Outcome out = DisconnectInterceptor([&] { return Outcome::Finish(c.in); });
    EXPECT_TRUE(out.done) << c.in.error_message();
    EXPECT_EQ(out.status.error_code(), c.want) << c.in.error_message();
    EXPECT_EQ(out.status.error_message(), c.want_message);
  }
  EXPECT_FALSE(DisconnectInterceptor([] { return Outcome::Continue(); }).done);
}

TEST(RunStreamChain, RecoversFaultsAndEndsDisconnectsNormally) {
  // Both interceptors act on one step: a cancel is a normal end, a fault is
  // caught, and the step runs once.
  Outcome canceled = RunStreamChain("/test.S/M", [] {
    return Outcome::Finish(Status(StatusCode::CANCELLED, ""));
  });
  EXPECT_TRUE(canceled.done);
  EXPECT_TRUE(canceled.status.ok());

  int calls = 0;
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void, not Outcome.
  Outcome fault = RunStreamChain("/test.S/M", [&]() -> Outcome {
    ++calls;
    throw std::logic_error("broken invariant");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fault.status.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(fault.status.error_message(), "recovered: broken invariant");
}

TEST(CodeName, GRPCNames) {
  EXPECT_EQ(CodeName(StatusCode::OK), "OK");
  EXPECT_EQ(CodeName(StatusCode::CANCELLED), "Canceled");
  EXPECT_EQ(CodeName(StatusCode::RESOURCE_EXHAUSTED), "ResourceExhausted");
  EXPECT_EQ(CodeName(StatusCode::UNAUTHENTICATED), "Unauthenticated");
  // A number outside the defined codes still gets a name.
  EXPECT_EQ(CodeName(static_cast<StatusCode>(99)), "Unknown");
}

}  // namespace
}  // namespace tarsel::grpc_server
