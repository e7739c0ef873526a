/*
 * Decodes batched observation rows into one value per lane and derives the sampling seed of a
 * predict. decode_rows does the decoding from whatever rows it is given, decoded_lanes feeds it
 * the record's own observation, and ensure_decodable makes the same presence checks without the
 * cost of decoding.
 */
#include "korvex_runtime/model/records.hpp"

#include <string>
#include <utility>

#include "korvex_base/fnv1a.hpp"
#include "korvex_grpc/wire/batch.hpp"

namespace korvex_runtime::model {

namespace {

// Shared by decode_rows and ensure_decodable, so the same gap reads the same in both.
constexpr const char* kNoContract = "observation missing env contract; cannot decode";
constexpr const char* kNoObservationSpace = "env contract missing observation space";

}  // namespace

Result<std::vector<korvex_spaces::SpaceValue>> ModelObservation::decode_rows(
    const korvex_spaces::EnvContract* contract, const LeafSlabs& rows, std::uint64_t lanes) {
  // A null contract is an ordinary error here; it is tested first because the space is read
  // through it.
  if (contract == nullptr) return tl::unexpected(model_failure(kNoContract));
  if (!contract->observation_space) return tl::unexpected(model_failure(kNoObservationSpace));
  auto decoded = korvex_grpc::wire::decode_batched_partial_values(rows.get(), *contract->observation_space,
                                                                  static_cast<std::size_t>(lanes));
  if (!decoded) return tl::unexpected(model_failure(korvex_grpc::error::to_string(decoded.error())));
  return std::move(*decoded);
}

Result<std::vector<korvex_spaces::SpaceValue>> ModelObservation::decoded_lanes() const {
  if (!observation) {
    return tl::unexpected(model_failure("observation absent; cannot decode lanes (check is_some() first)"));
  }
  return decode_rows(contract.get(), *observation, lanes);
}

// Passing does not promise a successful decode: rows that do not fit the space still fail in
// decode_rows.
Result<void> ModelObservation::ensure_decodable() const {
  if (!observation) return tl::unexpected(model_failure("observation absent; a predict request must carry an observation"));
  if (!contract) return tl::unexpected(model_failure(kNoContract));
  if (!contract->observation_space) return tl::unexpected(model_failure(kNoObservationSpace));
  return {};
}

std::uint32_t predict_seed(std::uint64_t episode_seed, std::uint64_t predict_index) {
  korvex_base::Fnv1a hash;
  hash.u64_le(episode_seed).byte(0xfe).u64_le(predict_index);
  // The cast keeps the low half: 0x1122334455667788 would give 0x55667788.
  return static_cast<std::uint32_t>(hash.value());
}

}  // namespace korvex_runtime::model
