#include "core/h2/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace tarsel::h2 {
namespace {

namespace pb = google::protobuf;

// One reflection stream: each request answered in turn.
template <typename Req, typename Resp>
class Stream final : public CallHandler {
 public:
  Stream(const std::vector<std::string>& names, Call& call)
      : names_(names), call_(call) {}

  void OnMessage(std::string_view message) override {
    if (!req_.ParseFromArray(message.data(),
                             static_cast<int>(message.size()))) {
      return call_.Finish({StatusCode::kInternal, "bad request message"});
    }
    resp_.Clear();
    Answer();
    call_.Send(resp_);
  }
  void OnHalfClose() override { call_.Finish({}); }
  void OnReset() override {}
  void OnReceiveFailed(const Status&) override {}

 private:
  void Answer() {
    resp_.set_valid_host(req_.host());
    *resp_.mutable_original_request() = req_;
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (req_.message_request_case()) {
      case Req::kListServices: {
        auto* list = resp_.mutable_list_services_response();
        for (const auto& n : names_) list->add_service()->set_name(n);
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
        err->set_error_code(static_cast<int>(StatusCode::kUnimplemented));
        err->set_error_message("request type not supported");
        return;
      }
    }
  }

  void NotFound(const char* what) {
    auto* err = resp_.mutable_error_response();
    err->set_error_code(static_cast<int>(StatusCode::kNotFound));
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

  const std::vector<std::string>& names_;
  Call& call_;
  Req req_;
  Resp resp_;
  std::set<std::string> sent_;
};

template <typename Req, typename Resp>
class Factory final : public CallHandlerFactory {
 public:
  explicit Factory(const std::vector<std::string>& names) : names_(names) {}
  CallHandlerPtr Create(Call& call) override {
    return std::make_unique<Stream<Req, Resp>>(names_, call);
  }

 private:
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
