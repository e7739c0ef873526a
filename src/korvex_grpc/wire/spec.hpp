// Conversions between the space model and its wire messages: space specs
// (with the bound bytes of Box spaces), environment specs and contracts, and
// metadata values and maps. Conversions to the wire never fail; conversions
// from the wire check what they read and validate every spec they return.
#pragma once

#include <cstddef>

#include <tl/expected.hpp>

#include "korvex/core/v1/core.pb.h"
#include "korvex/spaces/v1/spaces.pb.h"
#include "korvex_grpc/error.hpp"
#include "korvex_spaces/bytes.hpp"
#include "korvex_spaces/contract.hpp"
#include "korvex_spaces/dtype.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_grpc::wire {

using ::korvex_grpc::error::ProtocolError;

namespace spaces_pb = ::korvex::spaces::v1;
namespace core_pb = ::korvex::core::v1;

// Space specs.
spaces_pb::SpaceSpec space_spec_to_proto(const korvex_spaces::SpaceSpec& spec);
// Children are converted and validated before their parent, so an error
// inside a child carries a path relative to that child.
tl::expected<korvex_spaces::SpaceSpec, ProtocolError> space_spec_from_proto(spaces_pb::SpaceSpec message);

// One f64 bound as one little-endian element of `dtype`: integers truncated
// toward zero and clamped to the type's range (NaN gives 0), Bool 1 for any
// non-zero value, floats rounded to nearest; Unspecified as f64.
korvex_spaces::Bytes encode_float_bound(korvex_spaces::DType dtype, double value);
// The first element of a float dtype's bytes as f64. The caller has checked
// the length (`validate_bound_byte_lengths`).
double decode_float_bound(korvex_spaces::ByteSpan bytes, korvex_spaces::DType dtype);
// Both bounds must hold `count` elements of `dtype`.
tl::expected<void, ProtocolError> validate_bound_byte_lengths(std::size_t low_len, std::size_t high_len,
                                                              std::size_t count, korvex_spaces::DType dtype);

// Environment specs and contracts.
core_pb::EnvSpec env_spec_to_proto(const korvex_spaces::EnvContract& contract);
// A contract holding the id, spaces and metadata, with an empty render mode,
// no lanes and autoreset DISABLED for the caller to complete.
tl::expected<korvex_spaces::EnvContract, ProtocolError> env_spec_from_proto(core_pb::EnvSpec message);
core_pb::EnvContract env_contract_to_proto(const korvex_spaces::EnvContract& contract);
// Autoreset UNSPECIFIED arrives as DISABLED; an absent spec reads as empty.
tl::expected<korvex_spaces::EnvContract, ProtocolError> env_contract_from_proto(core_pb::EnvContract message);

// Metadata. Maps arrive in any order and come out ordered by key.
spaces_pb::MetaValue meta_value_to_proto(const korvex_spaces::MetaValue& value);
korvex_spaces::MetaValue meta_value_from_proto(spaces_pb::MetaValue message);
spaces_pb::MetaMap meta_map_to_proto(const korvex_spaces::MetaMap& map);
korvex_spaces::MetaMap meta_map_from_proto(spaces_pb::MetaMap message);

}  // namespace korvex_grpc::wire
