// A real server and client on 127.0.0.1 prove the shared service settings:
// messages up to the limit pass in both directions, one byte more is refused
// on whichever side is configured with the limit, and no compressed message
// is accepted.
#include "korvex_proto/service_limits.hpp"

#include <charconv>
#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "korvex/env/v1/env.grpc.pb.h"
#include "korvex/model/v1/model.grpc.pb.h"
#include "support/raw_unary_call.hpp"

namespace {

using korvex_test::raw_unary_call;

namespace env = korvex::env::v1;
namespace model = korvex::model::v1;
using korvex_proto::kMaxGrpcMessageBytes;

// Held as std::size_t so that it compares directly with ByteSizeLong(). The refusal tests use
// kLimit + 1, the smallest size that must fail.
constexpr std::size_t kLimit = kMaxGrpcMessageBytes;

// Pads a text field until the whole message encodes to exactly `size` bytes.
template <typename M, typename Pad>
void pad_to(M& message, std::size_t size, Pad pad) {
  // The first guess leaves 16 bytes for tags and length prefixes, and the loop then corrects it
  // from the measured size.
  std::size_t filler = size > 16 ? size - 16 : 0;
  // Each round shifts the filler by the remaining error. With 4096 wanted and six bytes of
  // overhead, the filler 4080 measures 4086, so the next filler is 4090 and measures 4096. More
  // rounds are allowed because a longer text can need a wider length prefix. The pad callback must
  // replace the text and not append to it, or the correction would not converge.
  for (int round = 0; round < 4; ++round) {
    pad(message, filler);
    std::size_t now = message.ByteSizeLong();
    if (now == size) return;
    filler = filler + size - now;
  }
  // FAIL() returns from this function only, which is why it has to return void. The caller carries
  // on with a message of the wrong size.
  FAIL() << "could not pad message to " << size << " bytes";
}

// The padding sits in protocol_generation, which EnvEcho ignores. The edition list stays empty, so
// the answer is the small compatible one and only the request approaches the limit.
env::HandshakeRequest request_of_size(std::size_t size) {
  env::HandshakeRequest request;
  pad_to(request, size, [](env::HandshakeRequest& r, std::size_t n) {
    r.mutable_base()->set_protocol_generation(std::string(n, 'g'));
  });
  return request;
}

// Answers a handshake with a response of the size the caller names in its
// first offered edition; echoes Join request ids.
class EnvEcho final : public env::EnvService::Service {
 public:
  grpc::Status Handshake(grpc::ServerContext*, const env::HandshakeRequest* request,
                         env::HandshakeResponse* response) override {
    std::size_t wanted = 0;
    if (request->base().supported_workflow_editions_size() > 0) {
      const std::string& text = request->base().supported_workflow_editions(0);
      // The result code is not checked: text that is no number leaves wanted at 0, which selects
      // the plain compatible answer below. The text "4096" yields 4096.
      std::from_chars(text.data(), text.data() + text.size(), wanted);
    }
    if (wanted > 0) {
      pad_to(*response, wanted, [](env::HandshakeResponse& r, std::size_t n) {
        r.mutable_base()->set_error_message(std::string(n, 'e'));
      });
    } else {
      response->mutable_base()->set_compatible(true);
    }
    // The handler reports success even for an oversized response, so a RESOURCE_EXHAUSTED seen by
    // the caller comes from gRPC's own size check.
    return grpc::Status::OK;
  }

  grpc::Status Join(grpc::ServerContext*, grpc::ServerReaderWriter<env::JoinResponse, env::JoinRequest>* stream) override {
    env::JoinRequest request;
    // Read returns false once the client has finished writing or the call has broken, and that
    // ends the loop.
    while (stream->Read(&request)) {
      env::JoinResponse response;
      response.set_request_id(request.request_id());
      // Touching the empty submessage is enough to select the configure member of the oneof, which
      // the client checks through kind_case().
      response.mutable_configure();
      // A failed Write means the call can carry no more messages, so reading on would be
      // pointless.
      if (!stream->Write(response)) break;
    }
    return grpc::Status::OK;
  }
};

// Compatible is true only for one exact generation string, so a true answer shows that the
// request's content reached this service.
class ModelEcho final : public model::ModelService::Service {
 public:
  grpc::Status Handshake(grpc::ServerContext*, const model::HandshakeRequest* request,
                         model::HandshakeResponse* response) override {
    response->mutable_base()->set_compatible(request->base().protocol_generation() == "korvex-wire-v1");
    return grpc::Status::OK;
  }
};

// The services are declared before the server because the builder registers them by raw pointer
// and they must outlive it. Members are destroyed in reverse order, so the server goes first.
struct Server {
  EnvEcho env_service;
  ModelEcho model_service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // `limited`: the shared settings; otherwise gRPC's defaults with sending
  // unbounded, so the client's own limit is what refuses.
  explicit Server(bool limited) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The chosen number is written to port during
    // BuildAndStart, so address() is usable only after construction.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&env_service);
    builder.RegisterService(&model_service);
    if (limited) {
      korvex_proto::apply_message_limits(builder);
    } else {
      builder.SetMaxReceiveMessageSize(-1);
      builder.SetMaxSendMessageSize(-1);
    }
    server = builder.BuildAndStart();
  }
  ~Server() {
    // A failed start leaves the pointer null. Shutdown without a deadline waits for running calls
    // to end, so a test must not leave a stream open when its Server is destroyed.
    if (server) server->Shutdown();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// The limited flag is independent of the server's flag, so a test can put the limit on one side
// only and know which side refused.
std::shared_ptr<grpc::Channel> channel_to(const Server& server, bool limited) {
  grpc::ChannelArguments args;
  if (limited) {
    korvex_proto::apply_message_limits(args);
  } else {
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
  }
  return grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), args);
}

grpc::Status handshake(const std::shared_ptr<grpc::Channel>& channel, const env::HandshakeRequest& request,
                       env::HandshakeResponse* response = nullptr) {
  env::HandshakeResponse ignored;
  // A client context serves a single call, so each handshake makes its own.
  grpc::ClientContext context;
  return env::EnvService::NewStub(channel)->Handshake(&context, request, response ? response : &ignored);
}

// The size travels as decimal text, so this request stays a few bytes long and only the response
// meets the limit.
env::HandshakeRequest asking_for_response_of(std::size_t size) {
  env::HandshakeRequest request;
  request.mutable_base()->add_supported_workflow_editions(std::to_string(size));
  return request;
}

// 256 * 1024 * 1024 = 268435456. The literal makes a change of the constant show up here, since
// the other tests follow the constant.
TEST(MessageLimits, LimitIsTwoHundredFiftySixMebibytes) { EXPECT_EQ(kMaxGrpcMessageBytes, 268435456u); }

TEST(MessageLimits, MessagesOfExactlyTheLimitPassBothWays) {
  Server server(true);
  ASSERT_TRUE(server.server);
  auto channel = channel_to(server, true);
  {
    // The inner scope frees the request of 256 MiB before a response of the same size is built.
    auto request = request_of_size(kLimit);
    // A failure in pad_to does not stop the test, so the size is confirmed before the call.
    ASSERT_EQ(request.ByteSizeLong(), kLimit);
    auto status = handshake(channel, request);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  env::HandshakeResponse response;
  auto status = handshake(channel, asking_for_response_of(kLimit), &response);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(response.ByteSizeLong(), kLimit);
}

TEST(MessageLimits, ClientRefusesToSendOneByteOverTheLimit) {
  // An unlimited server leaves the client's send limit as the only one this request can exceed.
  Server server(false);
  auto status = handshake(channel_to(server, true), request_of_size(kLimit + 1));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
}

TEST(MessageLimits, ServerRefusesToReceiveOneByteOverTheLimit) {
  Server server(true);
  // The client is unlimited, so the oversized request does go out and the server's receive limit
  // has to refuse it.
  auto status = handshake(channel_to(server, false), request_of_size(kLimit + 1));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
}

TEST(MessageLimits, ServerRefusesToSendOneByteOverTheLimit) {
  Server server(true);
  // The request is tiny and the client accepts any size, which leaves the server's send limit as
  // the one under test.
  auto status = handshake(channel_to(server, false), asking_for_response_of(kLimit + 1));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
}

TEST(MessageLimits, ClientRefusesToReceiveOneByteOverTheLimit) {
  Server server(false);
  // The unlimited server sends the whole response, so the refusal comes from the client's receive
  // limit.
  auto status = handshake(channel_to(server, true), asking_for_response_of(kLimit + 1));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
}

TEST(MessageLimits, ServerRefusesCompressedMessages) {
  Server server(true);
  grpc::ChannelArguments args;  // a foreign client that compresses
  auto channel = grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), args);
  grpc::ClientContext context;
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  // A long run of one letter shrinks well under gzip. That matters because gRPC sends a message
  // uncompressed when compression would not make it smaller.
  env::HandshakeRequest request = request_of_size(4096);
  env::HandshakeResponse response;
  auto status = env::EnvService::NewStub(channel)->Handshake(&context, request, &response);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
}

TEST(ServicePaths, UnknownMethodsAreUnimplemented) {
  Server server(true);
  auto channel = channel_to(server, true);
  for (const char* path : {"/korvex.env.v1.EnvService/Reset", "/korvex.env.v1.EnvService/join",
                           "/korvex.env.v1.EnvService/Handshake/", "/korvex.model.v1.ModelService/Predict"}) {
    // The body is a valid handshake, field 1 with length zero, so the path alone causes the
    // refusal. The explicit length 2 keeps the zero byte, which would otherwise end the string.
    EXPECT_EQ(raw_unary_call(*channel, path, std::string("\x0a\x00", 2)).error_code(),
              grpc::StatusCode::UNIMPLEMENTED)
        << path;
  }
}

TEST(ServicePaths, UndecodableRequestIsInternal) {
  Server server(true);
  auto channel = channel_to(server, true);
  // base announced as five bytes long, one present.
  auto status = raw_unary_call(*channel, "/korvex.env.v1.EnvService/Handshake", std::string("\x0a\x05\x0a", 3));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  // The same method on the same channel accepts a well-formed body, so the earlier error came from
  // the bytes and did not break the connection.
  auto ok = raw_unary_call(*channel, "/korvex.env.v1.EnvService/Handshake", std::string("\x0a\x00", 2));
  EXPECT_TRUE(ok.ok()) << ok.error_message();
}

TEST(ServicePaths, JoinCarriesRequestsAndAnswersInOrder) {
  Server server(true);
  auto stub = env::EnvService::NewStub(channel_to(server, true));
  grpc::ClientContext context;
  auto stream = stub->Join(&context);
  for (int i = 1; i <= 3; ++i) {
    env::JoinRequest request;
    request.set_request_id("grpc-req-" + std::to_string(i));
    request.mutable_configure();
    ASSERT_TRUE(stream->Write(request));
  }
  // Closing the write side ends the server's Read loop. Without it the last Read below would wait
  // forever, because the server would still expect requests.
  stream->WritesDone();
  env::JoinResponse response;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.request_id(), "grpc-req-" + std::to_string(i));
    EXPECT_EQ(response.kind_case(), env::JoinResponse::kConfigure);
  }
  // The stream must be read to its end before Finish, which then returns the handler's status.
  EXPECT_FALSE(stream->Read(&response));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(ServicePaths, ModelServiceAnswersOnItsOwnPath) {
  Server server(true);
  auto stub = model::ModelService::NewStub(channel_to(server, true));
  grpc::ClientContext context;
  model::HandshakeRequest request;
  request.mutable_base()->set_protocol_generation("korvex-wire-v1");
  model::HandshakeResponse response;
  ASSERT_TRUE(stub->Handshake(&context, request, &response).ok());
  EXPECT_TRUE(response.base().compatible());
  // The full service name is the first part of every method path, so renaming the package or
  // service would cut off existing peers.
  EXPECT_STREQ(model::ModelService::service_full_name(), "korvex.model.v1.ModelService");
  EXPECT_STREQ(env::EnvService::service_full_name(), "korvex.env.v1.EnvService");
}

}  // namespace
