// How a client tells that a server's answer was not the message the call
// expects: the same text for a Join reply and a unary call's answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvex_grpc::client {

// "env server sent a reply that could not be decoded (12 bytes): " and the
// decode error's text, which names the field at fault.
inline std::string undecodable_reply_text(std::string_view service, std::size_t bytes, std::string_view why) {
  return fmt::format("{} server sent a reply that could not be decoded ({} bytes): {}", service, bytes, why);
}

}  // namespace korvex_grpc::client
