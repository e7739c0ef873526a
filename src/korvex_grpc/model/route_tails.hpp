// Per-route ordering on a model Join stream: each route key remembers the
// completion of its most recently dispatched request, and a new request of
// that key waits for it. A grouped predict waits for every key it names; the
// close request waits for every key still known.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "korvex/model/v1/model.pb.h"
#include "korvex_base/async/oneshot.hpp"

namespace korvex_grpc::model {

// A completion carries no value: its receiver completes when the sender
// fires or is dropped, so a request that ends without answering still lets
// its successors go.
using CompletionSender = korvex_base::async::OneshotSender<std::monostate>;
using CompletionReceiver = korvex_base::async::OneshotReceiver<std::monostate>;

// What one request waits for before it runs.
class RequestGate {
 public:
  RequestGate() = default;
  explicit RequestGate(std::vector<CompletionReceiver> waits) : waits_(std::move(waits)) {}

  // Completes once every receiver has, in list order.
  asio::awaitable<void> wait();
  std::size_t size() const { return waits_.size(); }

 private:
  std::vector<CompletionReceiver> waits_;
};

// Fired by a request once it has been answered, in list order.
using ReleaseList = std::vector<CompletionSender>;
void fire_all(ReleaseList& releases);

// Owned by one stream's dispatcher alone; no lock.
class RouteTails {
 public:
  // Without a key the gate waits for nothing and nothing will wait for the
  // request.
  std::pair<RequestGate, ReleaseList> next_keyed_gate(const std::optional<std::string>& key);
  std::pair<RequestGate, ReleaseList> next_multi_keyed_gate(const std::vector<std::string>& keys);
  // Waits for every key's latest request and empties the map.
  std::pair<RequestGate, ReleaseList> close_all_gate();

  std::size_t size() const { return tails_.size(); }

 private:
  // Drops the entries whose request has completed.
  void prune();
  std::unordered_map<std::string, CompletionReceiver> tails_;
};

// The context's env_id of a ResolveAdapter, Predict, ReleaseAdapter or
// ResetAdapter request when present and non-empty; none otherwise.
std::optional<std::string> join_request_route_key(const korvex::model::v1::JoinRequest& request);

// GroupedPredict only: the distinct non-empty env_ids of its groups in order
// of first appearance (possibly none).
std::optional<std::vector<std::string>> grouped_predict_route_keys(const korvex::model::v1::JoinRequest& request);

}  // namespace korvex_grpc::model
