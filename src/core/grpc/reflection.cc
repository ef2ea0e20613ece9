#include "core/grpc/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "core/grpc/interceptors.h"
#include "core/grpc/server.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace tarsel::grpc_server {
namespace {

namespace pb = google::protobuf;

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
          Accept(svc_, hold_.queue());
          Read();
          return;
        case Phase::kReading: {
          Outcome out = RunStreamChain(svc_->method_, [&] {
            if (!ok) return Outcome::Finish(grpc::Status::OK);
            resp_.Clear();
            Answer();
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
        case Phase::kFinishing:
          delete this;
          return;
      }
    }

   private:
    enum class Phase { kAccepting, kReading, kWriting, kFinishing };

    Stream(Reflection* svc, Queue& queue)
        : hold_(queue), svc_(svc), io_(&ctx_) {}

    void Read() {
      phase_ = Phase::kReading;
      io_.Read(&req_, Tag());
    }
    void Finish(const grpc::Status& status) {
      phase_ = Phase::kFinishing;
      io_.Finish(status, Tag());
    }

    void Answer() {
      resp_.set_valid_host(req_.host());
      *resp_.mutable_original_request() = req_;
      const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
      switch (req_.message_request_case()) {
        case Req::kListServices: {
          auto* list = resp_.mutable_list_services_response();
          for (const auto& n : *svc_->names_) list->add_service()->set_name(n);
          return;
        }
        case Req::kFileByFilename: {
          const pb::FileDescriptor* f =
              pool->FindFileByName(req_.file_by_filename());
          if (!f) return NotFound("file not found");
          return SendFile(f);
        }
        case Req::kFileContainingSymbol: {
          const pb::FileDescriptor* f =
              pool->FindFileContainingSymbol(req_.file_containing_symbol());
          if (!f) return NotFound("symbol not found");
          return SendFile(f);
        }
        case Req::kFileContainingExtension: {
          const auto& ext = req_.file_containing_extension();
          const pb::Descriptor* type =
              pool->FindMessageTypeByName(ext.containing_type());
          const pb::FieldDescriptor* field =
              type ? pool->FindExtensionByNumber(type, ext.extension_number())
                   : nullptr;
          if (!field) return NotFound("extension not found");
          return SendFile(field->file());
        }
        case Req::kAllExtensionNumbersOfType: {
          const pb::Descriptor* type =
              pool->FindMessageTypeByName(req_.all_extension_numbers_of_type());
          if (!type) return NotFound("type not found");
          std::vector<const pb::FieldDescriptor*> exts;
          pool->FindAllExtensions(type, &exts);
          auto* out = resp_.mutable_all_extension_numbers_response();
          out->set_base_type_name(type->full_name());
          for (const auto* e : exts) out->add_extension_number(e->number());
          return;
        }
        default: {
          auto* err = resp_.mutable_error_response();
          err->set_error_code(
              static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
          err->set_error_message("request type not supported");
          return;
        }
      }
    }

    void NotFound(const char* what) {
      auto* err = resp_.mutable_error_response();
      err->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
      err->set_error_message(what);
    }

    // The file and its transitive dependencies, each sent once per stream.
    void SendFile(const pb::FileDescriptor* root) {
      auto* out = resp_.mutable_file_descriptor_response();
      std::vector<const pb::FileDescriptor*> todo{root};
      bool first = true;
      while (!todo.empty()) {
        const pb::FileDescriptor* f = todo.back();
        todo.pop_back();
        if (!first && sent_.count(f->name())) continue;
        first = false;
        sent_.insert(f->name());
        pb::FileDescriptorProto proto;
        f->CopyTo(&proto);
        proto.SerializeToString(out->add_file_descriptor_proto());
        for (int i = 0; i < f->dependency_count(); ++i)
          todo.push_back(f->dependency(i));
      }
    }

    // First, so that it goes last: the call still posts on the queue while
    // it is destroyed.
    Queue::Hold hold_;
    Reflection* svc_;
    Phase phase_ = Phase::kAccepting;
    grpc::ServerContext ctx_;
    grpc::ServerAsyncReaderWriter<Resp, Req> io_;
    Req req_;
    Resp resp_;
    std::set<std::string> sent_;
  };

  std::shared_ptr<const std::vector<std::string>> names_;
  std::string method_;
};

}  // namespace

std::vector<std::unique_ptr<QueuedService>> NewReflectionServices(
    std::vector<std::string> service_names) {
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
