/*
 * Cuts the host out of URL text, decides whether it means the local machine, and rests two things
 * on that answer: the scheme added to a bare base URL and the check made before credentials go to
 * a URL. Addresses are recognised by inet_pton, with no name lookup. The scheme has to be off
 * before the host is cut, as the first slash ends the authority.
 */
#include "korvex_cli/helpers/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_cli::helpers {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool parse_ipv6(std::string_view text, in6_addr& out) {
  std::string s(text);  // inet_pton needs a terminated string
  // An embedded NUL is refused first, as c_str() would end there and inet_pton would judge just
  // the part before it.
  return s.find('\0') == std::string::npos && ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

bool parse_ipv4(std::string_view text, in_addr& out) {
  std::string s(text);
  return s.find('\0') == std::string::npos && ::inet_pton(AF_INET, s.c_str(), &out) == 1;
}

}  // namespace

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

std::string_view url_host(std::string_view text) {
  text = text.substr(0, text.find_first_of("/?#"));
  // The last '@' ends the user information, so "localhost@other" gives "other".
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (!text.empty() && text.front() == '[') {
    text.remove_prefix(1);
    return text.substr(0, text.find(']'));
  }
  in6_addr v6{};
  // A bare IPv6 address is tested before the port is cut, since its own colons would be taken for
  // a port separator: "::1" would shrink to ":".
  if (parse_ipv6(text, v6)) return text;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) return text.substr(0, colon);
  return text;
}

bool is_loopback_host(std::string_view authority) {
  std::string_view host = url_host(authority);
  std::string lower(host);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "localhost") return true;
  if (lower.ends_with(".localhost")) return true;
  in_addr v4{};
  if (parse_ipv4(host, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (parse_ipv6(host, v6)) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

std::string normalize_base_url(std::string_view text) {
  text = korvex_base::trim(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return {};
  if (starts_with_ignore_case(text, "http://") || starts_with_ignore_case(text, "https://")) return std::string(text);
  return fmt::format("{}{}", is_loopback_host(text) ? "http://" : "https://", text);
}

tl::expected<void, Error> require_trusted_endpoint(std::string_view url, std::string_view label) {
  std::string_view trimmed = korvex_base::trim(url);
  if (starts_with_ignore_case(trimmed, "https://")) return {};
  if (starts_with_ignore_case(trimmed, "http://") && is_loopback_host(trimmed.substr(7))) return {};
  return tl::unexpected(Error(fmt::format(
      "the platform advertised a non-https {} ({}); refusing to send credentials to it", label, trimmed)));
}

tl::expected<void, Error> require_trusted_platform(std::string_view base_url) {
  std::string_view trimmed = korvex_base::trim(base_url);
  if (starts_with_ignore_case(trimmed, "https://")) return {};
  if (starts_with_ignore_case(trimmed, "http://") && is_loopback_host(trimmed.substr(7))) return {};
  return tl::unexpected(Error(fmt::format(
      "refusing to send credentials to the platform at {}: use https or a loopback address", trimmed)));
}

}  // namespace korvex_cli::helpers
