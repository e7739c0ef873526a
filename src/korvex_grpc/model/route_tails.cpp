/*
 * Keeps requests of one route in order by chaining completions. The dispatcher asks for a gate per
 * request, in arrival order; the request awaits the gate, does its work and then fires its release
 * list, which opens the gates of its successors. The map holds one receiver per route, that of the
 * newest request, so each request waits for its direct predecessor only.
 */
#include "korvex_grpc/model/route_tails.hpp"

#include <algorithm>

namespace korvex_grpc::model {

namespace pb = korvex::model::v1;

asio::awaitable<void> RequestGate::wait() {
  // Waiting one after another takes no longer than the slowest, as a receiver already completed
  // passes at once.
  for (auto& receiver : waits_) co_await receiver.wait();
}

void fire_all(ReleaseList& releases) {
  // A send may find no receiver, as with a request without a key; that is no failure.
  for (auto& sender : releases) (void)sender.send(std::monostate{});
}

void RouteTails::prune() {
  // Without this the map would keep an entry for each route the stream ever used.
  std::erase_if(tails_, [](const auto& entry) { return entry.second.is_ready(); });
}

// Takes the key's previous receiver as the wait and leaves its own in its place. With A, B and C
// on one key, B waits for A and C waits for B, which itself waited for A. Without a key the new
// receiver is simply dropped.
std::pair<RequestGate, ReleaseList> RouteTails::next_keyed_gate(const std::optional<std::string>& key) {
  std::vector<CompletionReceiver> waits;
  auto [tx, rx] = korvex_base::async::make_oneshot<std::monostate>();
  if (key) {
    if (auto it = tails_.find(*key); it != tails_.end()) {
      waits.push_back(std::move(it->second));
      tails_.erase(it);
    }
    tails_.insert_or_assign(*key, std::move(rx));
  }
  ReleaseList releases;
  releases.push_back(std::move(tx));
  prune();
  return {RequestGate(std::move(waits)), std::move(releases)};
}

// The keys must be distinct: a repeated key would make the request wait for its own completion.
// Each key gets its own one-shot, since successors on different routes wait separately.
std::pair<RequestGate, ReleaseList> RouteTails::next_multi_keyed_gate(const std::vector<std::string>& keys) {
  std::vector<CompletionReceiver> waits;
  ReleaseList releases;
  for (const auto& key : keys) {
    if (auto it = tails_.find(key); it != tails_.end()) {
      waits.push_back(std::move(it->second));
      tails_.erase(it);
    }
    auto [tx, rx] = korvex_base::async::make_oneshot<std::monostate>();
    tails_.insert_or_assign(key, std::move(rx));
    releases.push_back(std::move(tx));
  }
  prune();
  return {RequestGate(std::move(waits)), std::move(releases)};
}

std::pair<RequestGate, ReleaseList> RouteTails::close_all_gate() {
  std::vector<CompletionReceiver> waits;
  waits.reserve(tails_.size());
  for (auto& [key, receiver] : tails_) waits.push_back(std::move(receiver));
  tails_.clear();
  // No release is needed, because the dispatcher takes nothing after a close request.
  return {RequestGate(std::move(waits)), ReleaseList{}};
}

namespace {
std::optional<std::string> context_key(bool has_context, const pb::AdapterContext& context) {
  if (!has_context || context.env_id().empty()) return std::nullopt;
  return context.env_id();
}
}  // namespace

std::optional<std::string> join_request_route_key(const pb::JoinRequest& request) {
  switch (request.kind_case()) {
    case pb::JoinRequest::kResolveAdapter:
      return context_key(request.resolve_adapter().has_context(), request.resolve_adapter().context());
    case pb::JoinRequest::kPredict:
      return context_key(request.predict().has_context(), request.predict().context());
    case pb::JoinRequest::kReleaseAdapter:
      return context_key(request.release_adapter().has_context(), request.release_adapter().context());
    case pb::JoinRequest::kResetAdapter:
      return context_key(request.reset_adapter().has_context(), request.reset_adapter().context());
    default:
      return std::nullopt;
  }
}

// None means another kind of request; an empty list is a grouped predict that waits for nothing.
// Groups with env_ids "a", "", "b", "a" give "a", "b", which keeps the keys distinct for the gate.
std::optional<std::vector<std::string>> grouped_predict_route_keys(const pb::JoinRequest& request) {
  if (request.kind_case() != pb::JoinRequest::kGroupedPredict) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& group : request.grouped_predict().groups()) {
    auto key = context_key(group.has_context(), group.context());
    if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace korvex_grpc::model
