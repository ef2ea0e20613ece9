/*
 * Serves the reflection streams of both protocol versions with one handler template, instantiated
 * on each version's request and response types. The constructor completes the list of names and
 * registers one factory per version; each call then gets its own handler, which answers message by
 * message until the client half-closes.
 */
#include "core/h2/reflection.h"

#include "core/reflection_answer.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace tarsel::h2 {
namespace {

// One reflection stream: each request answered in turn.
template <typename Req, typename Resp>
class Stream final : public CallHandler {
 public:
  Stream(const std::vector<std::string>& names, Call& call)
      : answerer_(names), call_(call) {}

  void OnMessage(std::string_view message) override {
    if (!req_.ParseFromArray(message.data(),
                             static_cast<int>(message.size()))) {
      return call_.Finish({StatusCode::kInternal, "bad request message"});
    }
    // The response object is reused for the whole stream, so the previous answer must go before
    // the next is built. The request needs no such step, as parsing clears it.
    resp_.Clear();
    answerer_.Answer(req_, resp_);
    call_.Send(resp_);
  }
  void OnHalfClose() override { call_.Finish({}); }
  void OnReset() override {}
  void OnReceiveFailed(const Status&) override {}

 private:
  reflection::Answerer<Req, Resp> answerer_;
  Call& call_;
  Req req_;
  Resp resp_;
};

template <typename Req, typename Resp>
class Factory final : public CallHandlerFactory {
 public:
  explicit Factory(const std::vector<std::string>& names) : names_(names) {}
  CallHandlerPtr Create(Call& call) override {
    return std::make_unique<Stream<Req, Resp>>(names_, call);
  }

 private:
  // Refers to the list owned by Reflection, which must therefore outlive the factory and the
  // server's use of it.
  const std::vector<std::string>& names_;
};

}  // namespace

Reflection::Reflection(Server& server, std::vector<std::string> service_names)
    : names_(std::move(service_names)) {
  names_.push_back("grpc.reflection.v1.ServerReflection");
  names_.push_back("grpc.reflection.v1alpha.ServerReflection");
  namespace v1 = grpc::reflection::v1;
  namespace v1a = grpc::reflection::v1alpha;
  factories_.push_back(
      std::make_unique<
          Factory<v1::ServerReflectionRequest, v1::ServerReflectionResponse>>(
          names_));
  // The server keeps this bare pointer. It stays good when factories_ grows, since moving a
  // unique_ptr leaves the object where it is.
  server.Register("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                  factories_.back().get());
  factories_.push_back(
      std::make_unique<
          Factory<v1a::ServerReflectionRequest, v1a::ServerReflectionResponse>>(
          names_));
  server.Register(
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
      factories_.back().get());
}

Reflection::~Reflection() = default;

}  // namespace tarsel::h2
