/*
 * Answers the process-wide questions behind polling: which kinds are switched off, whether the
 * machine has processors to spare, and whether one more thread may poll now. The first two answers
 * are worked out at the first call and kept in function-local statics, so later changes to the
 * environment, affinity or quota go unseen. The third rests on one shared atomic count, which
 * take_slot raises and give_back_slot lowers.
 */
#include "korvex_base/async/poll_policy.hpp"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "korvex_base/cpu_budget.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"

namespace korvex_base::async {

namespace {

// Threads of this process polling at this moment.
std::atomic<unsigned> g_polling{0};

}  // namespace

unsigned PollPolicy::usable_cpus() {
  static const unsigned cpus = korvex_base::read_affinity_processors();
  return cpus;
}

namespace {

// Parses a KORVEX_POLL_OFF text, calling `unknown` with each name that is
// none of the kinds (an empty one, between two commas, is no name).
template <typename Unknown>
unsigned parse_off_list(const char* text, Unknown&& unknown) {
  using Kind = PollPolicy::Kind;
  if (text == nullptr) return 0;
  struct Name {
    std::string_view name;
    Kind kind;
  };
  static constexpr Name kNames[] = {{"wait", Kind::wait}, {"pool", Kind::pool},         {"run", Kind::run},
                                    {"stand-in", Kind::stand_in}, {"turn", Kind::turn}};
  unsigned out = 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // With no comma left, comma is npos and substr takes the whole rest.
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    bool known = item.empty();
    if (item == "all") {
      // Sets every bit, so off() holds for each kind whatever else the list names.
      out = ~0u;
      known = true;
    }
    for (const auto& n : kNames) {
      if (item == n.name) {
        // Bits add up: "turn,wait" gives 16 | 1 = 17.
        out |= static_cast<unsigned>(n.kind);
        known = true;
      }
    }
    if (!known) unknown(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

unsigned PollPolicy::parse_off(const char* text) {
  return parse_off_list(text, [](std::string_view) {});
}

unsigned PollPolicy::read_off(const char* text) {
  return parse_off_list(text, [](std::string_view name) {
    KVX_WARN_ONCE("korvex_base::async::poll_policy",
                  "KORVEX_POLL_OFF names {}, which is no kind of polling; it is ignored (the kinds: wait, pool, run, "
                  "stand-in, turn, or all; several separated by commas, as in \"turn,wait\")",
                  korvex_base::quoted(name));
  });
}

bool PollPolicy::off(Kind kind) {
  static const unsigned switched_off = read_off(std::getenv("KORVEX_POLL_OFF"));
  return (switched_off & static_cast<unsigned>(kind)) != 0;
}

bool PollPolicy::enough_cpus() {
  static const bool enough = [] {
    const auto quota = korvex_base::read_cpu_quota();
    return usable_cpus() >= kMinCpus && (!quota || *quota >= kMinQuota);
  }();
  return enough;
}

bool PollPolicy::take_slot() {
  // Integer division: 10 processors give 2 places, 3 give none.
  const unsigned limit = usable_cpus() / kMinCpus;
  unsigned now = g_polling.load(std::memory_order_relaxed);
  while (now < limit) {
    // A failed exchange reloads now, so the limit is checked again before the next try.
    if (g_polling.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Call exactly once per successful take_slot: the count is unsigned, and lowering it at zero would
// wrap it past the limit, refusing later takers.
void PollPolicy::give_back_slot() { g_polling.fetch_sub(1, std::memory_order_relaxed); }

void PollPolicy::let_others_run() { sched_yield(); }

}  // namespace korvex_base::async
