/*
 * Turns one line of text into a Gymnasium or Hugging Face source, and writes sources back as text,
 * JSON and slugs. Parsing checks the encoding, trims, then picks the form by prefix; the Hugging
 * Face form is cut from the right, first the selector, then the revision, then the repository. The
 * pieces go through validators that return plain strings, which are wrapped into an invalid-source
 * error on the way out. No state is shared between calls.
 */
#include "korvex_sandbox/source_ref.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_sandbox {

using korvex_base::escaped_in_place;
namespace {

using korvex_base::trim;

tl::unexpected<SandboxError> invalid(std::string message) {
  return tl::unexpected(SandboxError::invalid_source(StepError::msg(std::move(message))));
}

// Steps by code point, with next_code_point moving i forward, so multi-byte whitespace is found
// too. The text has to be valid UTF-8, which parse checks before any piece gets here.
bool contains_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (korvex_base::is_unicode_whitespace(korvex_base::next_code_point(s, i))) return true;
  }
  return false;
}

bool is_repo_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Works from the right end. "org/repo@v1:easy/t1" splits at the last colon into "org/repo@v1" and
// "easy/t1", then at the last '@' into "org/repo" and "v1". Nothing is returned until every piece
// has passed, so a caller sees a complete source or an error.
tl::expected<EnvironmentSourceRef, SandboxError> parse_hf(std::string_view rest) {
  std::string_view text = trim(rest);
  if (text.empty()) return invalid("hugging face source must include org/repo");

  HfSource hf;
  std::string_view base = text;
  // A colon counts as a separator only with text on both sides. In "org/repo:" it stays in the
  // base, and the repository check then rejects it as a character.
  if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < text.size()) {
    std::string_view selector = text.substr(colon + 1);
    base = text.substr(0, colon);
    std::size_t slash = selector.find('/');
    if (slash == std::string_view::npos) {
      auto suite = validate_ref_part("suite", selector);
      if (!suite) return invalid(suite.error());
      hf.suite = std::move(*suite);
    } else {
      std::string_view suite_part = selector.substr(0, slash);
      std::string_view task_part = selector.substr(slash + 1);
      // Exactly one slash with text on both sides is accepted, so ":a/", ":/b" and ":a/b/c" all
      // fail here.
      if (suite_part.empty() || task_part.empty() || task_part.find('/') != std::string_view::npos)
        return invalid("hugging face selector must look like :suite or :suite/task");
      auto suite = validate_ref_part("suite", suite_part);
      if (!suite) return invalid(suite.error());
      auto task = validate_ref_part("task", task_part);
      if (!task) return invalid(task.error());
      hf.suite = std::move(*suite);
      hf.task = std::move(*task);
    }
  }

  std::string_view repo = base;
  // The revision comes off before slashes are counted, so one that holds slashes, as in
  // "org/repo@refs/pr/1", does not upset the org/repo check below.
  if (std::size_t at = base.rfind('@'); at != std::string_view::npos) {
    if (at == 0 || at + 1 == base.size()) return invalid("hugging face revision must look like @revision");
    auto revision = validate_ref_part("revision", base.substr(at + 1));
    if (!revision) return invalid(revision.error());
    hf.revision = std::move(*revision);
    repo = base.substr(0, at);
  }

  std::size_t slash = repo.find('/');
  // Requires one slash with something on each side: "repo", "/repo", "org/" and "a/b/c" are
  // refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string_view::npos)
    return invalid("hugging face sources must look like hf://org/repo[@revision][:suite[/task]]");
  if (auto r = validate_hf_repo_part("owner", repo.substr(0, slash)); !r) return invalid(r.error());
  if (auto r = validate_hf_repo_part("repo", repo.substr(slash + 1)); !r) return invalid(r.error());
  hf.repo = std::string(repo);
  return EnvironmentSourceRef{std::move(hf)};
}

// Expects a task only together with a suite, as parse_hf produces them; a task alone would be
// written straight after the repository or revision as "/task".
void append_selector(std::string& out, const std::optional<std::string>& suite, const std::optional<std::string>& task) {
  if (suite) {
    out += ':';
    out += *suite;
  }
  if (task) {
    out += '/';
    out += *task;
  }
}

// An absent value becomes JSON null rather than a missing member, so the object keeps the same
// members for every Hugging Face source.
korvex_base::json::Value optional_text(const std::optional<std::string>& s) {
  return s ? korvex_base::json::Value(*s) : korvex_base::json::Value(nullptr);
}

}  // namespace

tl::expected<EnvironmentSourceRef, SandboxError> EnvironmentSourceRef::parse(std::string_view input) {
  // Whitespace and character checks below read code points.
  if (!korvex_base::is_utf8(input)) return invalid("sandbox source must be valid UTF-8");
  std::string_view text = trim(input);
  if (text.empty()) return invalid("sandbox source must not be empty");
  if (text.starts_with("gym://")) {
    std::string_view id = trim(text.substr(6));
    if (id.empty()) return invalid("gym source must include an environment id");
    return EnvironmentSourceRef{GymSource{std::string(id)}};
  }
  if (text.starts_with("hf://")) return parse_hf(text.substr(5));
  if (text.find("://") != std::string_view::npos) return invalid(fmt::format("unsupported sandbox source '{}'",
                                                                             escaped_in_place(text)));
  return EnvironmentSourceRef{GymSource{std::string(text)}};
}

// Whitespace at the ends is dropped and whitespace inside is an error: " v1 " gives "v1", while "v
// 1" fails. Callers must store the returned text, not the one they passed in.
tl::expected<std::string, std::string> validate_ref_part(std::string_view name, std::string_view value) {
  std::string_view v = trim(value);
  if (v.empty()) return tl::unexpected(fmt::format("{} must not be empty", name));
  if (contains_whitespace(v)) return tl::unexpected(fmt::format("{} must not contain whitespace", name));
  if (v.front() == '-') return tl::unexpected(fmt::format("{} must not start with '-'", name));
  return std::string(v);
}

tl::expected<void, std::string> validate_hf_repo_part(std::string_view name, std::string_view value) {
  if (auto r = validate_ref_part(name, value); !r) return tl::unexpected(r.error());
  // The checks below read the text as written, not trimmed: it becomes part
  // of the repository's address as it stands.
  std::string_view v = value;
  // front() and back() need a non-empty text, which the validate_ref_part call above guarantees.
  if (v.front() == '-' || v.front() == '.' || v.back() == '-' || v.back() == '.')
    return tl::unexpected(fmt::format("hugging face {} must not start or end with '-' or '.'", name));
  if (v.find("--") != std::string_view::npos || v.find("..") != std::string_view::npos)
    return tl::unexpected(fmt::format("hugging face {} must not contain '--' or '..'", name));
  for (char c : v) {
    if (!is_repo_char(c))
      return tl::unexpected(
          fmt::format("hugging face {} may only contain ASCII letters, digits, '-', '_', and '.'", name));
  }
  return {};
}

std::string sanitize_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // True while the last character written is a dash, which is how a run collapses to one: "ALE/
  // Pong_v5" becomes "ale-pong-v5".
  bool dashed = false;
  // Bytes of a multi-byte character are all >= 0x80, so walking bytes turns a
  // run of non-ASCII characters into one dash just as walking characters would.
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      dashed = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      dashed = false;
    } else if (!dashed) {
      out += '-';
      dashed = true;
    }
  }
  std::size_t first = out.find_first_not_of('-');
  // Only dashes, or nothing, were written, as for "" or "__".
  if (first == std::string::npos) return "env";
  std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// A Hugging Face slug leaves out the revision, and different sources can share one: "a/b_c" and
// "a/b-c" both give "a-b-c". It serves as a readable part of a name, not as an identity.
std::string ResolvedEnvironmentSourceRef::slug() const {
  if (const auto* gym = std::get_if<GymSource>(&value)) return sanitize_slug(gym->env_id);
  const auto& hf = std::get<ResolvedHfSource>(value);
  std::string text = hf.repo;
  for (char& c : text) {
    if (c == '/') c = '-';
  }
  if (hf.suite) text += "-" + *hf.suite;
  if (hf.task) text += "-" + *hf.task;
  return sanitize_slug(text);
}

korvex_base::json::Value ResolvedEnvironmentSourceRef::to_json() const {
  using korvex_base::json::Object;
  if (const auto* gym = std::get_if<GymSource>(&value)) return Object{{"kind", "gym"}, {"env_id", gym->env_id}};
  const auto& hf = std::get<ResolvedHfSource>(value);
  return Object{{"kind", "hf"},
                {"repo", hf.repo},
                {"resolved_revision", hf.resolved_revision},
                {"suite", optional_text(hf.suite)},
                {"task", optional_text(hf.task)}};
}

std::string to_string(const EnvironmentSourceRef& s) {
  if (const auto* gym = std::get_if<GymSource>(&s.value)) return "gym://" + gym->env_id;
  const auto& hf = std::get<HfSource>(s.value);
  std::string out = "hf://" + hf.repo;
  if (hf.revision) out += "@" + *hf.revision;
  append_selector(out, hf.suite, hf.task);
  return out;
}

std::string to_string(const ResolvedEnvironmentSourceRef& s) {
  if (const auto* gym = std::get_if<GymSource>(&s.value)) return "gym://" + gym->env_id;
  const auto& hf = std::get<ResolvedHfSource>(s.value);
  std::string out = "hf://" + hf.repo + "@" + hf.resolved_revision;
  append_selector(out, hf.suite, hf.task);
  return out;
}

}  // namespace korvex_sandbox
