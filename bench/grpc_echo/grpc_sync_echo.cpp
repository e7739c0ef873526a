// The gRPC floor of one step: a sync-API bidi echo, server and client in
// separate processes of this one binary, over a Unix socket or TCP loopback.
//
//   grpc_sync_echo serve ADDRESS
//       listens ("unix:/path" or "127.0.0.1:0"), prints "address <target>",
//       serves until its standard input closes.
//   grpc_sync_echo client TARGET --payload BYTES --steps N [--warmup N]
//                  [--server-pid PID] [--wait-go]
//       one stream, N timed round trips of BYTES each way, then prints
//       "result {json}": samples_ns, median_us, p99_us, and context switches
//       per round trip summed over every thread of this process and of the
//       server process (when its pid is given). With --wait-go it prints
//       "ready" after the warm-up and starts timing on a "go" line, so a
//       driver can read /proc around exactly the timed steps; it closes the
//       stream after one more line.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "echo.grpc.pb.h"

namespace {

using korvex::bench::v1::Chunk;
using korvex::bench::v1::Echo;

class EchoService final : public Echo::Service {
  grpc::Status Bidi(grpc::ServerContext*, grpc::ServerReaderWriter<Chunk, Chunk>* stream) override {
    Chunk chunk;
    while (stream->Read(&chunk)) {
      if (!stream->Write(chunk)) break;
    }
    return grpc::Status::OK;
  }
};

constexpr int kMaxMessage = 64 << 20;

int serve(const std::string& address) {
  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(kMaxMessage);
  builder.SetMaxSendMessageSize(kMaxMessage);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "cannot listen on " << address << "\n";
    return 1;
  }
  std::string target = address;
  if (address.rfind("unix:", 0) != 0) {
    target = address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
  }
  std::cout << "address " << target << std::endl;
  // Standard input closing (the driver exiting or closing the pipe) ends the server.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

// Context switches of every thread of one process, voluntary and not.
std::uint64_t context_switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) total += std::stoull(line.substr(key.size()));
      }
    }
  }
  return total;
}

double percentile_us(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  const auto last = static_cast<double>(sorted.size() - 1);
  const auto index = static_cast<std::size_t>(std::clamp(q * last + 0.5, 0.0, last));
  return static_cast<double>(sorted[index]) / 1e3;
}

struct ClientArgs {
  std::string target;
  std::size_t payload = 64;
  std::size_t steps = 2000;
  std::size_t warmup = 200;
  std::optional<pid_t> server_pid;
  bool wait_go = false;
};

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ClientArgs> parse_client(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  ClientArgs args;
  args.target = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--wait-go") {
      args.wait_go = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const auto value = parse_count(argv[++i]);
    if (!value) return std::nullopt;
    if (flag == "--payload") {
      args.payload = *value;
    } else if (flag == "--steps") {
      args.steps = *value;
    } else if (flag == "--warmup") {
      args.warmup = *value;
    } else if (flag == "--server-pid") {
      args.server_pid = static_cast<pid_t>(*value);
    } else {
      return std::nullopt;
    }
  }
  if (args.steps == 0 || args.payload > static_cast<std::size_t>(kMaxMessage)) return std::nullopt;
  return args;
}

int client(const ClientArgs& args) {
  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(kMaxMessage);
  channel_args.SetMaxSendMessageSize(kMaxMessage);
  auto channel = grpc::CreateCustomChannel(args.target, grpc::InsecureChannelCredentials(), channel_args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
    std::cerr << "cannot connect to " << args.target << "\n";
    return 1;
  }
  auto stub = Echo::NewStub(channel);
  grpc::ClientContext context;
  auto stream = stub->Bidi(&context);

  Chunk request;
  request.mutable_data()->assign(args.payload, '\x5a');
  Chunk reply;
  auto round_trip = [&] { return stream->Write(request) && stream->Read(&reply) && reply.data().size() == args.payload; };

  for (std::size_t i = 0; i < args.warmup; ++i) {
    if (!round_trip()) {
      std::cerr << "echo failed during warm-up\n";
      return 1;
    }
  }
  if (args.wait_go) {
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
  }

  const pid_t self = ::getpid();
  const auto switches_before = context_switches(self) + (args.server_pid ? context_switches(*args.server_pid) : 0);
  std::vector<std::int64_t> samples;
  samples.reserve(args.steps);
  for (std::size_t i = 0; i < args.steps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!round_trip()) {
      std::cerr << "echo failed at step " << i << "\n";
      return 1;
    }
    samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  const auto switches_after = context_switches(self) + (args.server_pid ? context_switches(*args.server_pid) : 0);

  std::string json = "{\"samples_ns\":[";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i) json += ',';
    json += std::to_string(samples[i]);
  }
  std::sort(samples.begin(), samples.end());
  char tail[160];
  std::snprintf(tail, sizeof tail, "],\"median_us\":%.1f,\"p99_us\":%.1f,\"csw_per_step\":%.2f}",
                percentile_us(samples, 0.5), percentile_us(samples, 0.99),
                static_cast<double>(switches_after - switches_before) / static_cast<double>(args.steps));
  json += tail;
  std::cout << "result " << json << std::endl;
  if (args.wait_go) {
    // The driver reads /proc before the stream closes.
    std::string line;
    std::getline(std::cin, line);
  }

  stream->WritesDone();
  const grpc::Status status = stream->Finish();
  return status.ok() ? 0 : 1;
}

int usage() {
  std::cerr << "usage: grpc_sync_echo serve ADDRESS\n"
               "       grpc_sync_echo client TARGET [--payload BYTES] [--steps N] [--warmup N] [--server-pid PID] "
               "[--wait-go]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "serve") return serve(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "client") {
    const auto args = parse_client(argc, argv);
    if (!args) return usage();
    return client(*args);
  }
  return usage();
}
