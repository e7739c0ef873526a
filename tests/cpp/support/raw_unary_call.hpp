// A unary call whose request is the given bytes as they stand, as any peer
// (a faulty one too) may send them, for tests of what a server does with
// messages its own stubs could never write.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace korvex_test {

// Calls `method` ("/package.Service/Method") on `channel` with `bytes` as the
// request and waits for its status (at most 30 s); the reply's bytes go into
// `reply` when the call succeeded.
inline grpc::Status raw_unary_call(grpc::Channel& channel, const std::string& method, const std::string& bytes,
                                   std::string* reply = nullptr) {
  grpc::GenericStub stub(channel.shared_from_this());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice slice(bytes);
  grpc::ByteBuffer request(&slice, 1);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&context, method, request, &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  if (reply == nullptr) return status;
  std::vector<grpc::Slice> slices;
  reply->clear();
  if (status.ok() && response.Dump(&slices).ok()) {
    for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return status;
}

}  // namespace korvex_test
