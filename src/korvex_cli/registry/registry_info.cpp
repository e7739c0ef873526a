/*
 * Reads a reply body into a RegistryInfo through a table of fields whose readers write straight
 * into the result; on a parse error the caller gets the error and not the half-filled value.
 */
#include "korvex_cli/registry/registry_info.hpp"

#include "korvex_cli/internal/json_record.hpp"

namespace korvex_cli::registry {
namespace json = korvex_base::json;
using internal::Field;
using internal::Presence;
using internal::Read;

tl::expected<RegistryInfo, json::Error> parse_registry_info(std::string_view body) {
  RegistryInfo out;
  auto v = internal::read_document(body, [&](json::Reader& r) {
    const Field fields[] = {
        {"host", Presence::Required, [&](json::Reader& rr) { return internal::read_text(rr, out.host); }},
        {"namespaces", Presence::Defaulted,
         [&](json::Reader& rr) {
           // Elements are appended in reply order, and one that cannot be read as text fails the
           // whole reply.
           return internal::read_list(rr, [&](json::Reader& e) -> Read {
             std::string s;
             if (auto t = internal::read_text(e, s); !t) return t;
             out.namespaces.push_back(std::move(s));
             return {};
           });
         },
         [&] { out.namespaces.clear(); }},
    };
    return internal::read_record(r, "RegistryInfo", fields);
  });
  if (!v) return tl::unexpected(std::move(v.error()));
  return out;
}

}  // namespace korvex_cli::registry
