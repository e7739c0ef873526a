// Identifiers for episodes, remote environment connections and model routes:
// UUID version 7 texts that sort in the order they were minted.
#pragma once

#include <string>

namespace korvex_grpc {

std::string mint_id();

}  // namespace korvex_grpc
