/*
 * Loads an evaluation request from a file or standard input and returns it as canonical JSON. Both
 * sources fill the same text, which then goes through a single parse, and errors gain a context
 * saying which step failed.
 */
#include "korvex_cli/platform/read_request.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "korvex_base/json/error.hpp"
#include "korvex_base/text.hpp"
#include "korvex_cli/config/internal/read_file.hpp"
#include "korvex_cli/helpers/json_response.hpp"
#include "korvex_cli/internal/file_descriptor.hpp"
#include "korvex_cli/platform/platform.hpp"

namespace korvex_cli::platform {

tl::expected<korvex_base::json::Value, Error> read_request(std::string_view path) {
  return read_request(path, STDIN_FILENO);
}

tl::expected<korvex_base::json::Value, Error> read_request(std::string_view path, int stdin_fd) {
  std::string text;
  if (path == "-") {
    auto read = internal::read_utf8_to_end(stdin_fd);
    if (!read) return tl::unexpected(std::move(read.error()).context("reading request from stdin"));
    text = std::move(*read);
  } else {
    auto read = config::internal::read_file(std::string(path));
    const std::string context = fmt::format("reading {}", path);
    if (!read) return tl::unexpected(Error::os(read.error()).context(context));
    // read_file can succeed and still hold no content. That case is reported as ENOENT, so the
    // user sees the system's usual message for a missing file.
    if (!*read) return tl::unexpected(Error::os(ENOENT).context(context));
    // Checked before parsing, so bad encoding is reported as a reading error and not as a JSON
    // one.
    if (!korvex_base::is_utf8(**read)) return tl::unexpected(Error("stream did not contain valid UTF-8").context(context));
    text = std::move(**read);
  }
  auto document = helpers::parse_json_document(text);
  if (!document) {
    // For standard input the path is still "-", so the context reads "parsing - as JSON".
    return tl::unexpected(Error(korvex_base::json::to_string(document.error()))
                              .context(fmt::format("parsing {} as JSON", path)));
  }
  return helpers::canonical(std::move(*document));
}

}  // namespace korvex_cli::platform
