// The names under which adapter documents and describe envelopes travel in
// contract and image metadata, and the envelope's schema version. Every
// peer reads them by these exact names.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvex_adapters {

inline constexpr std::string_view kEnvTagsMetadataKey = "korvex.adapters.v1.env_tags";
inline constexpr std::string_view kEnvBranchMetadataKey = "korvex.adapters.v1.env_branch";
inline constexpr std::string_view kModelSpecMetadataKey = "korvex.adapters.v1.model_spec";
inline constexpr std::string_view kEnvResetOptionsKey = "korvex.env.v1.reset_options";
inline constexpr std::string_view kDescribeMetadataKey = "korvex.describe.v1";
inline constexpr std::int64_t kDescribeSchemaVersion = 1;

}  // namespace korvex_adapters
