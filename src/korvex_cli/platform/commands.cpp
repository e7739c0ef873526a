/*
 * Runs the evaluation commands against the platform's REST API. Each one connects first, which
 * renews the session, then sends its request and prints the reply as indented JSON or as text
 * lines. submit reads its request document before connecting, and both submit with --wait and wait
 * hand over to wait_for, whose result becomes the exit status. Errors travel back through
 * tl::expected, and a failed write ends the command with that error. Reply strings placed in text
 * lines pass through render::terminal_safe first.
 */
#include "korvex_cli/platform/commands.hpp"

#include <fmt/format.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_base/text.hpp"
#include "korvex_cli/platform/evaluation.hpp"
#include "korvex_cli/platform/platform.hpp"
#include "korvex_cli/platform/read_request.hpp"

namespace korvex_cli::platform {

namespace json = korvex_base::json;

namespace {

tl::expected<void, Error> write_pretty(Writer& out, const json::Value& document) {
  return out.write_all(json::to_indented(document) + "\n");
}

// Null both when the member is absent and when it is not a string, so callers have one case to
// handle. The pointer refers into `document` and must not outlive it.
const std::string* string_member(const json::Value& document, std::string_view key) {
  const json::Value* v = document.find(key);
  return v ? v->as_string() : nullptr;
}

// Widths count characters, not bytes: a status or count in another script
// keeps the columns after it in line.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // next_code_point moves i past the character it reads, which is why the loop header advances
  // only the count.
  for (std::size_t i = 0; i < text.size(); ++count) korvex_base::next_code_point(text, i);
  return count;
}

// Text at or over the width comes back uncut, so a long status shifts the later columns instead of
// losing characters. "running" has 7 characters, so a width of 12 adds 5 spaces.
std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = char_count(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string pad_left(std::string text, std::size_t width) {
  std::size_t chars = char_count(text);
  // The subtraction is unsigned: without this test, text longer than the width would ask for a
  // huge number of spaces.
  if (chars < width) text.insert(0, width - chars, ' ');
  return text;
}

// Counts line up on the slash, the left one padded before it and the right one after: 3 of 10
// gives five spaces, "3/10", then four spaces. A missing id or status shows as "?", and an item
// without progress shows null for both counts.
std::string list_row(const json::Value& item, const render::Style& style) {
  const std::string* id = string_member(item, "id");
  const std::string* status = string_member(item, "status");
  std::string status_text = status ? *status : "?";
  // Padding comes before colouring, since escape codes added by the style would be counted as
  // characters and leave coloured cells short. It comes after terminal_safe, so the width is
  // measured on the text that is printed.
  std::string cell = pad_right(render::terminal_safe(status_text), 12);
  // Compares the raw status, because the cell already carries trailing spaces.
  if (status_text == "completed") {
    cell = style.green(cell);
  } else if (status_text == "failed" || status_text == "cancelled") {
    cell = style.yellow(cell);
  }
  const json::Value* progress = item.find("progress");
  std::string completed = json_text_or_null(progress ? progress->find("completedEpisodes") : nullptr);
  std::string total = json_text_or_null(progress ? progress->find("totalEpisodes") : nullptr);
  std::string label;
  // A string name wins even when it is empty; the metadata label is looked at only when there is
  // no such name. With neither, the label stays empty and the row ends after its last gap.
  if (const std::string* name = string_member(item, "name")) {
    label = *name;
  } else if (const json::Value* metadata = item.find("metadata")) {
    if (const std::string* l = string_member(*metadata, "evaluationLabel")) label = *l;
  }
  return fmt::format("{}  {}  {}/{}  {}\n", render::terminal_safe(id ? *id : "?"), cell,
                     pad_left(render::terminal_safe(completed), 6), pad_right(render::terminal_safe(total), 6),
                     render::terminal_safe(label));
}

// The id is escaped, so "a/b" becomes a%2Fb and stays within this endpoint's path.
std::string evaluation_path(std::string_view id) { return "/v1/evaluations/" + path_segment(id); }

}  // namespace

// The arguments are references and an asio awaitable starts only when awaited, so the caller must
// keep them alive until the coroutine has finished.
asio::awaitable<tl::expected<int, Error>> submit(config::ProfileStore& store, const cli::EvalSubmitArgs& args,
                                                 Writer& out, const render::Style& style, const auth::Clock& clock,
                                                 const Interrupt* interrupt) {
  // Reading comes before connecting, so an unreadable or malformed request fails before the
  // session is renewed or anything is sent.
  auto request = read_request(args.request);
  if (!request) co_return tl::unexpected(std::move(request.error()));
  auto platform = Platform::connect(store, args.profile.profile, interrupt);
  if (!platform) co_return tl::unexpected(std::move(platform.error()));

  // A preview returns from inside this block, so the creating POST below is not reached and --wait
  // has no effect.
  if (args.preview) {
    auto preview = platform->post("/v1/evaluation-previews", *request);
    if (!preview) co_return tl::unexpected(std::move(preview.error()));
    if (args.json) {
      if (auto w = write_pretty(out, *preview); !w) co_return tl::unexpected(std::move(w.error()));
      co_return 0;
    }
    const json::Value* workloads = preview->find("workloads");
    // A missing or non-array `workloads` counts as 0 instead of failing the preview.
    std::size_t count = workloads && workloads->as_array() ? workloads->as_array()->size() : 0;
    if (auto w = out.write_all(style.bold(fmt::format("{} workloads", count)) + "\n"); !w) {
      co_return tl::unexpected(std::move(w.error()));
    }
    const json::Value* estimates = preview->find("estimates");
    if (auto w = write_pretty(out, estimates ? *estimates : json::Value()); !w) {
      co_return tl::unexpected(std::move(w.error()));
    }
    if (auto w = write_warnings(out, style, *preview); !w) co_return tl::unexpected(std::move(w.error()));
    co_return 0;
  }

  auto created = platform->post("/v1/evaluations", *request);
  if (!created) co_return tl::unexpected(std::move(created.error()));
  const std::string* id_member = string_member(*created, "id");
  // The id feeds the success line, the dashboard link and the polling path, so a reply without a
  // string id is an error even though the POST itself succeeded.
  if (id_member == nullptr) co_return tl::unexpected(Error("submit response has no id"));
  const std::string id = *id_member;
  if (args.json) {
    if (auto w = write_pretty(out, *created); !w) co_return tl::unexpected(std::move(w.error()));
  } else {
    if (auto w = out.write_all(style.success("Submitted " + style.bold(render::terminal_safe(id))) + "\n"); !w) {
      co_return tl::unexpected(std::move(w.error()));
    }
    // The dashboard link is a convenience: a platform that cannot say where it is goes unmentioned.
    if (auto info = platform->get("/v1/info")) {
      // A reply without `urls` or a string `dashboard` skips the link just as a failed request
      // does, but a failed write still ends the command.
      const json::Value* urls = info->find("urls");
      const std::string* dashboard = urls ? string_member(*urls, "dashboard") : nullptr;
      if (dashboard != nullptr) {
        if (auto w = out.write_all("  " + render::terminal_safe(*dashboard) + "/evaluations/" +
                                   render::terminal_safe(id) + "\n");
            !w) {
          co_return tl::unexpected(std::move(w.error()));
        }
      }
    }
    if (auto w = write_warnings(out, style, *created); !w) co_return tl::unexpected(std::move(w.error()));
  }
  if (!args.wait) co_return 0;
  // wait_for takes the platform by reference and the id as a view. Awaiting it here keeps both
  // alive in this coroutine's frame; returning its awaitable unawaited would leave them dangling.
  co_return co_await wait_for(*platform, id, out, style, clock);
}

tl::expected<int, Error> list(config::ProfileStore& store, const cli::EvalListArgs& args, Writer& out,
                              const render::Style& style, const Interrupt* interrupt) {
  auto platform = Platform::connect(store, args.profile.profile, interrupt);
  if (!platform) return tl::unexpected(std::move(platform.error()));
  // The limit is sent on each call, the other filters only when given. Every tag adds its own
  // pair, so two tags become two `tag` parameters in the order they were typed.
  QueryPairs query{{"limit", std::to_string(args.limit)}};
  if (args.status) query.emplace_back("status", *args.status);
  if (args.q) query.emplace_back("q", *args.q);
  for (const auto& tag : args.tags) {
    // Only the presence of a colon is checked: "team:a", ":a" and "team:" all pass and are left to
    // the platform to judge.
    if (tag.find(':') == std::string::npos) {
      return tl::unexpected(Error(fmt::format("--tag takes key:value, got {}", config::quoted_name(tag))));
    }
    query.emplace_back("tag", tag);
  }
  auto listing = platform->get("/v1/evaluations", query);
  if (!listing) return tl::unexpected(std::move(listing.error()));
  if (args.json) {
    if (auto w = write_pretty(out, *listing); !w) return tl::unexpected(std::move(w.error()));
    return 0;
  }
  const json::Value* items_member = listing->find("items");
  const json::Array* items = items_member ? items_member->as_array() : nullptr;
  // A missing, non-array or empty `items` all read as no evaluations, with exit status 0.
  if (items == nullptr || items->empty()) {
    if (auto w = out.write_all(style.muted("no evaluations") + "\n"); !w) return tl::unexpected(std::move(w.error()));
    return 0;
  }
  for (const auto& item : *items) {
    if (auto w = out.write_all(list_row(item, style)); !w) return tl::unexpected(std::move(w.error()));
  }
  // A non-null cursor means more rows exist than were returned. The command prints a hint and does
  // not fetch the next page itself.
  const json::Value* cursor = listing->find("nextCursor");
  if (cursor != nullptr && !cursor->is_null()) {
    if (auto w = out.write_all(style.muted("more: raise --limit or narrow the filter") + "\n"); !w) {
      return tl::unexpected(std::move(w.error()));
    }
  }
  return 0;
}

// The output is JSON with no text form, and the evaluation's own status is not examined, so a
// failed evaluation still exits with 0.
tl::expected<int, Error> get(config::ProfileStore& store, const cli::EvalIdArgs& args, Writer& out,
                             const Interrupt* interrupt) {
  auto platform = Platform::connect(store, args.profile.profile, interrupt);
  if (!platform) return tl::unexpected(std::move(platform.error()));
  auto evaluation = platform->get(evaluation_path(args.id));
  if (!evaluation) return tl::unexpected(std::move(evaluation.error()));
  if (auto w = write_pretty(out, *evaluation); !w) return tl::unexpected(std::move(w.error()));
  return 0;
}

asio::awaitable<tl::expected<int, Error>> wait(config::ProfileStore& store, const cli::EvalIdArgs& args,
                                               Writer& out, const render::Style& style, const auth::Clock& clock,
                                               const Interrupt* interrupt) {
  auto platform = Platform::connect(store, args.profile.profile, interrupt);
  if (!platform) co_return tl::unexpected(std::move(platform.error()));
  // Awaited here, not passed on, because wait_for refers to the local platform until it ends.
  co_return co_await wait_for(*platform, args.id, out, style, clock);
}

tl::expected<int, Error> cancel(config::ProfileStore& store, const cli::EvalIdArgs& args, Writer& out,
                                const render::Style& style, const Interrupt* interrupt) {
  auto platform = Platform::connect(store, args.profile.profile, interrupt);
  if (!platform) return tl::unexpected(std::move(platform.error()));
  // Posts an empty object to the evaluation's cancellations: the id "ev 1" gives
  // /v1/evaluations/ev%201/cancellations. The command reports the reply and does not wait for the
  // evaluation to stop.
  auto reply = platform->post(evaluation_path(args.id) + "/cancellations", json::Value(json::Object{}));
  if (!reply) return tl::unexpected(std::move(reply.error()));
  // Without a string status in the reply, the line says "cancelling", since the request was
  // accepted but no state was named.
  const std::string* status = string_member(*reply, "status");
  std::string line = fmt::format("{} is {}", render::terminal_safe(args.id),
                                 render::terminal_safe(status ? *status : "cancelling"));
  if (auto w = out.write_all(style.success(line) + "\n"); !w) return tl::unexpected(std::move(w.error()));
  return 0;
}

}  // namespace korvex_cli::platform
