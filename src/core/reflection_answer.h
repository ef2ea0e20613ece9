// The answers of gRPC server reflection, from the generated descriptor pool.
// v1 and v1alpha are wire-identical, so one template serves both, and both
// transports' reflection services use it.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>
#include <string>
#include <vector>

namespace tarsel::reflection {

// gRPC's codes for the error responses.
inline constexpr int kNotFound = 5;
inline constexpr int kUnimplemented = 12;

// Answers the requests of one reflection stream, in turn. Each file
// descriptor goes out at most once per stream, as clients expect.
template <typename Req, typename Resp>
class Answerer {
 public:
  // `names` (the services to list) must outlive the answerer.
  explicit Answerer(const std::vector<std::string>& names) : names_(names) {}

  // Fills the cleared `resp` with the answer to `req`.
  void Answer(const Req& req, Resp& resp) {
    namespace pb = google::protobuf;
    resp.set_valid_host(req.host());
    *resp.mutable_original_request() = req;
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case Req::kListServices: {
        auto* list = resp.mutable_list_services_response();
        for (const auto& n : names_) list->add_service()->set_name(n);
        return;
      }
      case Req::kFileByFilename: {
        const pb::FileDescriptor* f =
            pool->FindFileByName(req.file_by_filename());
        if (!f) return Error(resp, kNotFound, "file not found");
        return SendFile(f, resp);
      }
      case Req::kFileContainingSymbol: {
        const pb::FileDescriptor* f =
            pool->FindFileContainingSymbol(req.file_containing_symbol());
        if (!f) return Error(resp, kNotFound, "symbol not found");
        return SendFile(f, resp);
      }
      case Req::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const pb::Descriptor* type =
            pool->FindMessageTypeByName(ext.containing_type());
        const pb::FieldDescriptor* field =
            type ? pool->FindExtensionByNumber(type, ext.extension_number())
                 : nullptr;
        if (!field) return Error(resp, kNotFound, "extension not found");
        return SendFile(field->file(), resp);
      }
      case Req::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type =
            pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (!type) return Error(resp, kNotFound, "type not found");
        std::vector<const pb::FieldDescriptor*> exts;
        pool->FindAllExtensions(type, &exts);
        auto* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* e : exts) out->add_extension_number(e->number());
        return;
      }
      default:
        return Error(resp, kUnimplemented, "request type not supported");
    }
  }

 private:
  static void Error(Resp& resp, int code, const char* what) {
    auto* err = resp.mutable_error_response();
    err->set_error_code(code);
    err->set_error_message(what);
  }

  // The file and its transitive dependencies, each sent once per stream.
  void SendFile(const google::protobuf::FileDescriptor* root, Resp& resp) {
    namespace pb = google::protobuf;
    auto* out = resp.mutable_file_descriptor_response();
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
  std::set<std::string> sent_;
};

}  // namespace tarsel::reflection
