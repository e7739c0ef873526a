/*
 * Turns a freshly generated UUID into text on each call.
 */
#include "korvex_grpc/ids.hpp"

#include "korvex_base/uuid.hpp"

namespace korvex_grpc {

std::string mint_id() { return korvex_base::to_string(korvex_base::Uuid::now_v7()); }

}  // namespace korvex_grpc
