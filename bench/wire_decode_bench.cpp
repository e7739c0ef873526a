// Decoding the messages of the step and predict round trips: the protobuf
// parser alone (what gRPC's codec does) beside the checked decoder the served
// and client paths use, on the same received buffers. Small messages arrive
// in one slice; the image-sized step answer in several, as gRPC hands large
// messages over.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include "korvex/env/v1/env.pb.h"
#include "korvex/model/v1/model.pb.h"
#include "korvex_grpc/wire/decode.hpp"

namespace {

namespace mpb = korvex::model::v1;
namespace epb = korvex::env::v1;

// Serves as both session and episode id. At 36 characters it outgrows the inline buffer of the
// common std::string implementations, so decoding it costs a heap allocation as well as a copy.
const std::string kUuid = "01890a5d-ac96-774b-bcce-b302099a8057";

// Raw leaf bytes for `n` floats, so floats(4) is 16 bytes. The decoders are timed on the length
// alone, and the filler is not meant as real values.
std::string floats(std::size_t n) { return std::string(n * sizeof(float), '\x01'); }

mpb::JoinRequest predict_request() {
  mpb::JoinRequest r;
  r.set_request_id("model-req-17");
  auto* p = r.mutable_predict();
  auto* c = p->mutable_context();
  c->set_session_id(kUuid);
  c->set_env_id("CartPole-v1#0");
  c->set_request_id("ctx-17");
  p->mutable_observation()->add_leaves(floats(4));
  auto* e = p->add_episode_info();
  e->set_episode_id(kUuid);
  e->set_seed(7);
  p->set_step(42);
  return r;
}

// The answer matching predict_request: the same ids, with one 8-byte action leaf in place of the
// observation.
mpb::JoinResponse predict_response() {
  mpb::JoinResponse r;
  r.set_request_id("model-req-17");
  auto* p = r.mutable_predict();
  auto* c = p->mutable_context();
  c->set_session_id(kUuid);
  c->set_env_id("CartPole-v1#0");
  c->set_request_id("ctx-17");
  p->add_actions()->add_leaves(std::string(8, '\x01'));
  // These three are nonzero so that they are present on the wire and the parser has varints to
  // read.
  r.set_endpoint_total_ns(12345);
  r.set_user_ns(2345);
  r.set_in_flight(1);
  return r;
}

epb::JoinRequest step_request() {
  epb::JoinRequest r;
  r.set_request_id("grpc-req-17");
  auto* s = r.mutable_step();
  s->mutable_action()->add_leaves(std::string(8, '\x01'));
  s->add_episode_ids(kUuid);
  return r;
}

// `obs_floats` sets the size of the observation leaf and leaves the other fields alone, so one
// builder yields both the small answer and the image-sized one.
epb::JoinResponse step_response(std::size_t obs_floats) {
  epb::JoinResponse r;
  r.set_request_id("grpc-req-17");
  auto* s = r.mutable_step();
  s->mutable_observation()->add_leaves(floats(obs_floats));
  s->add_rewards(1.0);
  // The explicit length keeps the zero byte; a plain "\0" literal would convert to an empty
  // string.
  s->set_terminated_mask(std::string(1, '\0'));
  s->set_truncated_mask(std::string(1, '\0'));
  r.set_endpoint_total_ns(12345);
  r.set_user_ns(2345);
  return r;
}

// The message's bytes in slices of at most `slice` bytes.
grpc::ByteBuffer received(const google::protobuf::Message& m, std::size_t slice) {
  // `slice` must be above zero or the loop never advances. The last slice takes whatever remains.
  const std::string bytes = m.SerializeAsString();
  std::vector<grpc::Slice> slices;
  for (std::size_t at = 0; at < bytes.size(); at += slice) {
    // This Slice constructor copies its range, so the buffer stays valid after `bytes` is
    // destroyed on return.
    slices.emplace_back(bytes.data() + at, std::min(slice, bytes.size() - at));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

template <typename M>
void stock(benchmark::State& state, const M& message, std::size_t slice) {
  // Built once before the loop, so serialising and slicing stay out of the measured time.
  const grpc::ByteBuffer arrived = received(message, slice);
  for (auto _ : state) {
    // Deserialize empties the buffer it is given, so each iteration needs its own. Copying a
    // ByteBuffer shares the reference-counted slices instead of duplicating a large payload.
    grpc::ByteBuffer bytes(arrived);
    M out;
    auto ok = grpc::SerializationTraits<M>::Deserialize(&bytes, &out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}

// Mirrors stock step for step, including the buffer copy and the fresh message, so the two timings
// differ by the decoder alone.
template <typename M>
void checked(benchmark::State& state, const M& message, std::size_t slice) {
  const grpc::ByteBuffer arrived = received(message, slice);
  for (auto _ : state) {
    grpc::ByteBuffer bytes(arrived);
    M out;
    auto ok = korvex_grpc::wire::decode_into(bytes, out);
    // A refusal ends early and would look like a fast decode, so it is reported as an error.
    if (!ok) state.SkipWithError("refused a well-formed message");
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}

// 1 GiB, far above any small message here, so the loop in received runs once.
constexpr std::size_t kOneSlice = 1 << 30;
// A 84x84x3 float observation, in 16 KiB slices.
constexpr std::size_t kImageFloats = 84 * 84 * 3;
// The image observation is 84 * 84 * 3 = 21168 floats or 84672 bytes: five full slices and a sixth
// with the remaining 2752 bytes plus the small fields. The leaf therefore crosses slice
// boundaries.
constexpr std::size_t kSlice = 16 * 1024;

// Both functions of a pair must pass the same message and slice size, or their times cannot be
// compared.
void BM_ModelPredictRequest_Stock(benchmark::State& s) { stock(s, predict_request(), kOneSlice); }
void BM_ModelPredictRequest_Checked(benchmark::State& s) { checked(s, predict_request(), kOneSlice); }
void BM_ModelPredictResponse_Stock(benchmark::State& s) { stock(s, predict_response(), kOneSlice); }
void BM_ModelPredictResponse_Checked(benchmark::State& s) { checked(s, predict_response(), kOneSlice); }
void BM_EnvStepRequest_Stock(benchmark::State& s) { stock(s, step_request(), kOneSlice); }
void BM_EnvStepRequest_Checked(benchmark::State& s) { checked(s, step_request(), kOneSlice); }
void BM_EnvStepResponse_Stock(benchmark::State& s) { stock(s, step_response(4), kOneSlice); }
void BM_EnvStepResponse_Checked(benchmark::State& s) { checked(s, step_response(4), kOneSlice); }
void BM_EnvStepResponseImage_Stock(benchmark::State& s) { stock(s, step_response(kImageFloats), kSlice); }
void BM_EnvStepResponseImage_Checked(benchmark::State& s) { checked(s, step_response(kImageFloats), kSlice); }

// Registered pair by pair, so the two decoders' results for a message appear next to each other.
BENCHMARK(BM_ModelPredictRequest_Stock);
BENCHMARK(BM_ModelPredictRequest_Checked);
BENCHMARK(BM_ModelPredictResponse_Stock);
BENCHMARK(BM_ModelPredictResponse_Checked);
BENCHMARK(BM_EnvStepRequest_Stock);
BENCHMARK(BM_EnvStepRequest_Checked);
BENCHMARK(BM_EnvStepResponse_Stock);
BENCHMARK(BM_EnvStepResponse_Checked);
BENCHMARK(BM_EnvStepResponseImage_Stock);
BENCHMARK(BM_EnvStepResponseImage_Checked);

}  // namespace
