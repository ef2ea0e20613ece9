/*
 * Answers reflection calls with one self-deleting Stream object per call, driven by the
 * completions of its queue. Start posts one waiting Stream on a queue; when a call arrives, that
 * Stream posts its successor, then alternates between reading a request and writing its answer
 * until either fails, and finishes. Both protocol versions share one immutable list of names, so
 * streams on different queue threads read it without a lock.
 */
#include "core/grpc/reflection.h"

#include "core/grpc/interceptors.h"
#include "core/grpc/server.h"
#include "core/reflection_answer.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace tarsel::grpc_server {
namespace {

// Served on the server's completion queues like the ext_proc stream: a
// callback service would bring the framework's own polling threads, which
// then take the transport's work from the queues' threads.
template <typename Svc, typename Req, typename Resp>
class Reflection final : public Svc::AsyncService, public QueuedService {
 public:
  Reflection(std::shared_ptr<const std::vector<std::string>> names,
             std::string method)
      : names_(std::move(names)), method_(std::move(method)) {}

  grpc::Service* service() override { return this; }
  void Start(Queue& queue) override { Stream::Accept(this, queue); }

 private:
  // One stream, one operation outstanding at a time.
  class Stream final : public QueueTag {
   public:
    // Nothing owns the new Stream but its pending operation: Proceed deletes it after a failed
    // accept or a completed finish. Call and notification events share one queue, whose single
    // polling thread runs them in turn, so the members need no lock.
    static void Accept(Reflection* svc, Queue& queue) {
      auto* s = new Stream(svc, queue);
      svc->RequestServerReflectionInfo(&s->ctx_, &s->io_, queue.cq(),
                                       queue.cq(), s->Tag());
    }

    void Proceed(bool ok) override {
      switch (phase_) {
        case Phase::kAccepting:
          if (!ok) {  // the server is shutting down
            delete this;
            return;
          }
          // Posted before this call is served, so that the queue has a request waiting for the
          // next call meanwhile.
          Accept(svc_, hold_.queue());
          Read();
          return;
        case Phase::kReading: {
          // If Answer throws, no write has been posted yet, so the Finish below is still the only
          // operation outstanding.
          Outcome out = RunStreamChain(svc_->method_, [&] {
            if (!ok) return Outcome::Finish(grpc::Status::OK);
            // The same message object serves every answer of the stream; clearing it keeps the
            // previous answer out of this one.
            resp_.Clear();
            answerer_.Answer(req_, resp_);
            phase_ = Phase::kWriting;
            io_.Write(resp_, Tag());
            return Outcome::Continue();
          });
          if (out.done) Finish(out.status);
          return;
        }
        case Phase::kWriting:
          if (ok) {
            Read();
          } else {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "send failed"));
          }
          return;
        // The result of the finish is ignored: no operation is left, so the object goes either
        // way, and its hold on the queue with it.
        case Phase::kFinishing:
          delete this;
          return;
      }
    }

   private:
    // Names the one operation outstanding, which tells Proceed what the completion and its ok flag
    // refer to; it is set before each post.
    enum class Phase { kAccepting, kReading, kWriting, kFinishing };

    Stream(Reflection* svc, Queue& queue)
        : hold_(queue), svc_(svc), io_(&ctx_), answerer_(*svc->names_) {}

    void Read() {
      phase_ = Phase::kReading;
      io_.Read(&req_, Tag());
    }
    void Finish(const grpc::Status& status) {
      phase_ = Phase::kFinishing;
      io_.Finish(status, Tag());
    }

    // First, so that it goes last: the call still posts on the queue while
    // it is destroyed.
    Queue::Hold hold_;
    Reflection* svc_;
    Phase phase_ = Phase::kAccepting;
    // Declared before io_, which is built with its address and must be destroyed first.
    grpc::ServerContext ctx_;
    grpc::ServerAsyncReaderWriter<Resp, Req> io_;
    Req req_;
    Resp resp_;
    reflection::Answerer<Req, Resp> answerer_;
  };

  std::shared_ptr<const std::vector<std::string>> names_;
  std::string method_;
};

}  // namespace

std::vector<std::unique_ptr<QueuedService>> NewReflectionServices(
    std::vector<std::string> service_names) {
  // Added before the list becomes const and shared, so each version also lists the other: one name
  // passed in gives a list of three.
  service_names.push_back("grpc.reflection.v1.ServerReflection");
  service_names.push_back("grpc.reflection.v1alpha.ServerReflection");
  auto names = std::make_shared<const std::vector<std::string>>(
      std::move(service_names));
  std::vector<std::unique_ptr<QueuedService>> out;
  namespace v1 = grpc::reflection::v1;
  namespace v1a = grpc::reflection::v1alpha;
  out.push_back(std::make_unique<
                Reflection<v1::ServerReflection, v1::ServerReflectionRequest,
                           v1::ServerReflectionResponse>>(
      names, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"));
  out.push_back(std::make_unique<
                Reflection<v1a::ServerReflection, v1a::ServerReflectionRequest,
                           v1a::ServerReflectionResponse>>(
      names, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"));
  return out;
}

}  // namespace tarsel::grpc_server
