#include "core/grpc/stream_reader.h"

#include <google/protobuf/struct.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace tarsel::grpc_server {
namespace {

using Event = StreamReader::Event;

constexpr size_t kLimit = 64;  // the reader's message size limit

void* Tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

// One completion of `cq`, which must be `want`; returns its ok.
bool Await(grpc::CompletionQueue& cq, void* want) {
  void* tag = nullptr;
  bool ok = false;
  EXPECT_TRUE(cq.Next(&tag, &ok));
  EXPECT_EQ(tag, want);
  return ok;
}

grpc::ByteBuffer Bytes(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

// A generic completion-queue server with one stream in hand, read by a
// StreamReader straight from the core call, and a client that sends raw
// bytes on it.
class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterAsyncGenericService(&service_);
    server_cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);

    service_.RequestCall(&server_ctx_, &server_stream_, server_cq_.get(),
                         server_cq_.get(), Tag(1));
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    stub_ = std::make_unique<grpc::GenericStub>(channel);
    call_ = stub_->PrepareCall(&client_ctx_, "/test.Stream/Read", &client_cq_);
    call_->StartCall(Tag(2));
    ASSERT_TRUE(Await(client_cq_, Tag(2)));
    ASSERT_TRUE(Await(*server_cq_, Tag(1)));
  }

  void TearDown() override {
    server_stream_.Finish(grpc::Status::OK, Tag(9));
    Await(*server_cq_, Tag(9));
    client_ctx_.TryCancel();
    server_->Shutdown();
    server_cq_->Shutdown();
    client_cq_.Shutdown();
    void* tag;
    bool ok;
    while (server_cq_->Next(&tag, &ok)) {
    }
    while (client_cq_.Next(&tag, &ok)) {
    }
  }

  void Send(const std::string& bytes) {
    call_->Write(Bytes(bytes), Tag(3));
    ASSERT_TRUE(Await(client_cq_, Tag(3)));
  }

  // One read through the reader; the completion comes out as its tag.
  Event Read() {
    EXPECT_TRUE(reader_.Read(server_ctx_.c_call(), &message_, Tag(4)));
    EXPECT_TRUE(Await(*server_cq_, Tag(4)));  // always ok
    return reader_.event();
  }

  StreamReader reader_{kLimit};
  google::protobuf::Struct message_;

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> server_cq_;
  std::unique_ptr<grpc::Server> server_;
  grpc::GenericServerContext server_ctx_;
  grpc::GenericServerAsyncReaderWriter server_stream_{&server_ctx_};

  grpc::CompletionQueue client_cq_;
  grpc::ClientContext client_ctx_;
  std::unique_ptr<grpc::GenericStub> stub_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
};

TEST_F(StreamReaderTest, TellsMessagesBadMessagesOversizeAndTheEndApart) {
  google::protobuf::Struct sent;
  (*sent.mutable_fields())["k"].set_string_value("v");
  const std::string wire = sent.SerializeAsString();

  Send(wire);
  EXPECT_EQ(Read(), Event::kMessage);
  EXPECT_EQ(reader_.size(), wire.size());
  EXPECT_EQ(message_.fields().at("k").string_value(), "v");

  // A field tag with a length running past the end: not a message.
  Send(std::string("\x0a\x7f", 2));
  EXPECT_EQ(Read(), Event::kBadMessage);

  // Over the limit by one byte: refused by size, before any parse (the
  // bytes are not a valid message either).
  Send(std::string(kLimit + 1, '\xff'));
  EXPECT_EQ(Read(), Event::kTooLarge);
  EXPECT_EQ(reader_.size(), kLimit + 1);

  // At the limit it is parsed.
  google::protobuf::Struct at_limit;
  (*at_limit.mutable_fields())["k"].set_string_value(std::string(55, 'x'));
  ASSERT_EQ(at_limit.ByteSizeLong(), kLimit);
  Send(at_limit.SerializeAsString());
  EXPECT_EQ(Read(), Event::kMessage);

  // The stream goes on after each of them; the half-close ends it.
  call_->WritesDone(Tag(5));
  ASSERT_TRUE(Await(client_cq_, Tag(5)));
  EXPECT_EQ(Read(), Event::kEndOfStream);
  EXPECT_EQ(reader_.size(), 0u);
}

TEST_F(StreamReaderTest, AResetIsAFailureNotAnEnd) {
  Send(std::string());  // an empty message is a valid, empty Struct
  EXPECT_EQ(Read(), Event::kMessage);
  EXPECT_EQ(reader_.size(), 0u);

  client_ctx_.TryCancel();
  EXPECT_EQ(Read(), Event::kFailed);
}

}  // namespace
}  // namespace tarsel::grpc_server
