/*
 * Turns the revision of a Hugging Face source into a commit id by asking the remote through git. A
 * full id is returned without a git run; otherwise ls_remote fetches a filtered listing and
 * parse_ls_remote_unique reduces it to one commit, none, or an error. An empty result means "not
 * found" and lets resolve_revision go on from tags to branches, while an error ends the search at
 * once.
 */
#include "korvex_sandbox/hf_revision.hpp"

#include <vector>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/hf_policy.hpp"
#include "korvex_sandbox/internal/git.hpp"

namespace korvex_sandbox {

using korvex_base::escaped_in_place;
namespace {

constexpr std::string_view kHubHost = "https://huggingface.co";
constexpr std::string_view kPeeled = "^{}";

// Git object ids are 40 digits with SHA-1 and 64 with SHA-256; a shortened id is not accepted.
bool is_object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// With `peel`, the pattern of the peeled entry is asked for as well: a listing
// filtered by name alone shows an annotated tag's tag object, not its commit.
tl::expected<std::optional<std::string>, StepError> ls_remote(const std::string& url, const std::string& wanted,
                                                              bool peel) {
  // The "--" ends git's options, so neither the address nor the name can be read as one.
  std::vector<std::string> args = {"ls-remote", "--", url, wanted};
  if (peel) args.push_back(wanted + std::string(kPeeled));
  auto run = internal::run_git(std::move(args),
                               {fmt::format("failed to query {}; is git installed?", url),
                                fmt::format("git ls-remote failed for {}",
                                            url), fmt::format("git ls-remote for {}", url)},
                               internal::kLsRemoteLimit);
  if (!run) return tl::unexpected(std::move(run.error()));
  return parse_ls_remote_unique(run->out, wanted);
}

// Git forbids these characters in ref names. Some of them, such as '*', would also turn the name
// into a pattern that matches several refs.
bool has_forbidden_ref_char(std::string_view revision) {
  return revision.find_first_of(" *:?[\\]^~") != std::string_view::npos;
}

}  // namespace

std::string hf_repo_url(std::string_view repo) { return fmt::format("{}/{}", kHubHost, repo); }

// Works in two passes: it splits the listing into entries, then drops tag objects that have a
// peeled partner. One malformed line fails the whole listing. `wanted` is used only in the error
// text, so the filtering must already have been done by git.
tl::expected<std::optional<std::string>, StepError> parse_ls_remote_unique(std::string_view listing,
                                                                           std::string_view wanted) {
  struct Entry {
    std::string_view commit;
    std::string_view ref;
  };
  std::vector<Entry> entries;
  while (!listing.empty()) {
    std::size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    // A last line without a newline is still read, and the listing then becomes empty, which ends
    // the loop.
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = korvex_base::trim(line);
    if (line.empty()) continue;
    std::size_t tab = line.find('\t');
    // The commit is handed to git checkout and written into image tags, so
    // only an object id is taken from the remote's answer.
    if (tab == std::string_view::npos || !is_object_id(line.substr(0, tab)))
      return tl::unexpected(
          StepError::msg(fmt::format("unexpected git ls-remote output: {}", korvex_base::quoted(line))));
    // The entries are views into the caller's listing and are valid only while that text lives;
    // the result is copied into a string at the end.
    entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }

  std::vector<std::string_view> commits;
  for (const Entry& e : entries) {
    // An annotated tag's own object stands beside its peeled commit; the tag
    // object is not a commit to check out.
    bool peeled_elsewhere = false;
    // For "refs/tags/v1" (12 characters) the partner is "refs/tags/v1^{}" (15 characters, 12 + 3),
    // so the first is skipped and the commit of the second is kept.
    for (const Entry& other : entries) {
      if (other.ref.size() == e.ref.size() + kPeeled.size() && other.ref.starts_with(e.ref) &&
          other.ref.ends_with(kPeeled))
        peeled_elsewhere = true;
    }
    if (peeled_elsewhere) continue;
    // Comparing with the last commit is enough: refs that agree leave one element, and any two
    // different commits leave at least two, which is the ambiguous case.
    if (commits.empty() || commits.back() != e.commit) commits.push_back(e.commit);
  }
  if (commits.empty()) return std::optional<std::string>();
  if (commits.size() > 1)
    return tl::unexpected(
        StepError::msg(fmt::format("revision '{}' is ambiguous: it matched multiple refs", escaped_in_place(wanted))));
  return std::optional<std::string>(std::string(commits.front()));
}

tl::expected<std::string, StepError> resolve_revision(const HfSource& source) {
  // Forty hexadecimal digits are taken as a commit even if a branch or tag has that name.
  if (source.revision && is_full_commit_id(*source.revision)) return *source.revision;
  std::string url = hf_repo_url(source.repo);
  if (!source.revision) {
    auto head = ls_remote(url, "HEAD", false);
    if (!head) return tl::unexpected(std::move(head.error()));
    if (!*head) return tl::unexpected(StepError::msg(fmt::format("unable to resolve HEAD for {}", url)));
    return std::move(**head);
  }
  const std::string& revision = *source.revision;
  if (revision.starts_with('-'))
    return tl::unexpected(StepError::msg(fmt::format("revision must not start with '-': '{}'",
                                                     escaped_in_place(revision))));
  if (has_forbidden_ref_char(revision))
    return tl::unexpected(StepError::msg(
        fmt::format("revision contains characters that are not allowed in a tag or branch name: '{}'",
                    escaped_in_place(revision))));
  // Tags are asked for first, so a tag wins over a branch of the same name. For "v1" the names are
  // "refs/tags/v1" and then "refs/heads/v1".
  for (const char* kind : {"refs/tags/", "refs/heads/"}) {
    // The string_view makes this compare text; two plain char pointers would compare addresses.
    // Only tags can be annotated, so only they ask for the peeled entry.
    auto commit = ls_remote(url, kind + revision, kind == std::string_view("refs/tags/"));
    if (!commit) return tl::unexpected(std::move(commit.error()));
    if (*commit) return std::move(**commit);
  }
  return tl::unexpected(
      StepError::msg(fmt::format("unable to resolve revision '{}' to a tag or branch for {}",
                                 escaped_in_place(revision), url)));
}

}  // namespace korvex_sandbox
