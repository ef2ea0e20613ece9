#include "extproc/h2_process.h"

#include <absl/strings/escaping.h>

#include <optional>
#include <string>

#include "core/grpc/interceptors.h"
#include "extproc/exchange_stream.h"
#include "extproc/message_arena.h"
#include "extproc/service.h"

namespace tarsel::mcp {
namespace {

using extproc::ProcessingRequest;
using extproc::ProcessingResponse;
using Kind = StreamAction::Kind;

class ProcessCall final : public h2::CallHandler {
 public:
  ProcessCall(Service& service, h2::Call& call)
      : service_(service),
        call_(call),
        exchange_(service.handler(), service.observers(),
                  service.limits().reset_grace) {
    service_.idle_release().StreamStarted();
    Run([&] {
      const auto now = std::chrono::steady_clock::now();
      exchange_.Start(PolicyText(), call_.Deadline(), now);
      return StreamAction();
    });
  }
  ~ProcessCall() override { service_.idle_release().StreamEnded(); }

  void OnMessage(std::string_view message) override {
    Run([&] {
      // The last message and its response were serialised when they were
      // sent; dropping them is one reset instead of freeing every field.
      arena_.Reset();
      auto* req = google::protobuf::Arena::CreateMessage<ProcessingRequest>(
          arena_.get());
      if (!req->ParseFromArray(message.data(),
                               static_cast<int>(message.size()))) {
        return exchange_.OnUndecodable();
      }
      resp_ = google::protobuf::Arena::CreateMessage<ProcessingResponse>(
          arena_.get());
      return exchange_.OnMessage(*req, *resp_);
    });
  }
  void OnHalfClose() override {
    Run([&] { return exchange_.OnEndOfStream(); });
  }
  // The transport tells a reset apart from a half-close; a reset that follows
  // one while the stream waits for it is the cancel's second half.
  void OnReset() override {
    Run([&] { return Ended(); });
  }
  void OnDeadline() override {
    Run([&] { return Ended(); });
  }
  void OnReceiveFailed(const h2::Status& status) override {
    Run([&] {
      return exchange_.OnRefused(static_cast<StreamCode>(status.code),
                                 status.message);
    });
  }
  void OnTimer() override {
    Run([&] { return exchange_.OnGraceOver(); });
  }

 private:
  // The call is over before its finish: the notice a waiting stream waits
  // for, else a failed read.
  StreamAction Ended() {
    StreamAction a = exchange_.OnDone();
    if (a.kind != Kind::kNone || exchange_.finished()) return a;
    return exchange_.OnReadFailed();
  }

  // The policy text from the call's metadata, if sent. Values of binary keys
  // arrive in base64, which gRPC decodes before the service sees them.
  std::optional<std::string_view> PolicyText() {
    const std::string& key = service_.handler().policy_key();
    std::optional<std::string_view> v = call_.Metadata(key);
    if (!v || key.size() < 4 || key.compare(key.size() - 4, 4, "-bin") != 0)
      return v;
    if (!absl::Base64Unescape(absl::string_view(v->data(), v->size()),
                              &binary_policy_)) {
      binary_policy_.clear();
    }
    return binary_policy_;
  }

  // Runs one event of the stream and carries out its action. A fault is
  // stopped here as on the gRPC transport: the finisher runs, the recovery
  // interceptor logs it and the call ends INTERNAL "recovered: ...".
  template <typename F>
  void Run(F&& f) {
    grpc_server::Outcome out =
        grpc_server::RecoveryInterceptor(H2ProcessFactory::kPath, [&] {
          try {
            Act(f());
          } catch (...) {
            exchange_.OnFault();
            throw;
          }
          return grpc_server::Outcome::Continue();
        });
    if (out.done) {
      call_.Finish({static_cast<h2::StatusCode>(out.status.error_code()),
                    out.status.error_message()});
    }
  }

  void Act(StreamAction a) {
    switch (a.kind) {
      case Kind::kNone:
        return;
      case Kind::kSend:
        call_.Send(*resp_);
        return;
      case Kind::kWaitForReset:
        call_.SetTimer(std::chrono::steady_clock::now() +
                       exchange_.reset_grace());
        return;
      case Kind::kFinish:
        call_.Finish(
            {static_cast<h2::StatusCode>(a.code), std::move(a.message)});
        return;
    }
  }

  Service& service_;
  h2::Call& call_;
  ExchangeStream exchange_;
  std::string binary_policy_;
  ProcessingResponse* resp_ = nullptr;  // on arena_
  MessageArena arena_;
};

}  // namespace

h2::CallHandlerPtr H2ProcessFactory::Create(h2::Call& call) {
  return std::make_unique<ProcessCall>(service_, call);
}

h2::Limits H2LimitsFrom(const grpc_server::ServerLimits& limits) {
  h2::Limits l;
  l.buffered_bytes = limits.memory_bytes;
  l.max_header_list_bytes = static_cast<size_t>(limits.max_metadata_bytes);
  l.max_concurrent_streams =
      static_cast<uint32_t>(limits.max_streams_per_connection);
  l.idle_timeout = limits.max_connection_idle;
  l.max_age = limits.max_connection_age;
  l.age_grace = limits.max_connection_age_grace;
  return l;
}

H2ExtProcServer::H2ExtProcServer(Service& service,
                                 const grpc_server::ServerLimits& limits,
                                 log::Logger logger,
                                 std::function<void()> connections_closed)
    : process_(service),
      server_(H2LimitsFrom(limits)),
      health_(server_, {envoy::service::ext_proc::v3::ExternalProcessor::
                            service_full_name()}),
      reflection_(server_, {"envoy.service.ext_proc.v3.ExternalProcessor"}),
      gate_(
          limits.gate, [this](int fd) { server_.Admit(fd); },
          std::move(connections_closed), std::move(logger)) {
  server_.Register(H2ProcessFactory::kPath, &process_);
  service.idle_release().Start();
  server_.Start();
}

H2ExtProcServer::~H2ExtProcServer() { GracefulStop(); }

Error H2ExtProcServer::Serve(int listen_fd,
                             const std::function<void()>& accepting_done) {
  Error err = gate_.Run(listen_fd);
  if (accepting_done) accepting_done();
  if (err) return err;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return Error();
}

void H2ExtProcServer::GracefulStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  gate_.Stop();
  // No deadline: active streams run to their end, as on the gRPC transport.
  server_.Shutdown(std::chrono::steady_clock::time_point::max());
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace tarsel::mcp
