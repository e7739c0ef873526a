// When a thread polls for events instead of sleeping, for how long, and when
// it stops: the numbers and rules every polling wait of the process follows,
// kept here so they can be read, and changed, together.
//
// Waking a sleeping thread costs tens of microseconds, on a virtual machine
// more than a whole exchange on a local socket, so a thread whose waits follow
// each other closely polls for a short budget before it sleeps. Three kinds of
// wait use this:
// - a wait on a completion queue (korvex_grpc::SpinWait: a blocking client's
//   Join calls, a server's poller thread, a stand-in inside a server's queue):
//   polls for kBudget when it starts within kLoopGap of the last wait's end
//   (and, for a wait on one of several answers in flight, when its recent
//   waits were short ones: short_waits); after a miss that does not follow
//   kSteadyHits hits, polling pauses once the wait has ended (next_pause),
//   and never more than one thread per kMinCpus processors polls at a time
//   (take_slot);
// - a server's poller thread while a stand-in polls its queue
//   (korvex_grpc::server's poll gate): stays out for kTakeOver after the
//   stand-in left, checking on a timer lengthened while the same stand-in
//   keeps polling (next_rest);
// - a stand-in thread (StandIn): polls for at most kPollSlice at a time, and
//   when the events had nothing to give it waits before offering itself again,
//   longer while refusals follow each other (next_retry).
// Every polling loop steps aside between polls for threads ready to run on
// its processor (let_others_run): a thread it just woke is often placed
// there, and would otherwise wait for the whole budget.
#pragma once

#include <algorithm>
#include <chrono>

namespace korvex_base::async {

class PollPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // A wait on a completion queue. An evaluation's waits are a whole round
  // trip plus the other side's work apart; on a virtual machine, where a
  // wake-up costs more than a local exchange, a budget shorter than that
  // lets every thread fall asleep once per step.
  static constexpr std::chrono::microseconds kBudget{2000};
  static constexpr std::chrono::microseconds kShortestPause{250};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  // Misses closer together than this plus four pauses lengthen the pause.
  static constexpr std::chrono::milliseconds kSettle{20};
  // A module thread's wait for its turn at the interpreter lock: it polls
  // for at most kTurnBudget, then sleeps until the turn is handed on. A turn
  // lasting kLongTurn is a long one (a call that lets the lock go for long,
  // whose waiters may run beside it): its waiters stop waiting for it and
  // take the interpreter lock as they would anyway.
  static constexpr std::chrono::microseconds kTurnBudget{250};
  static constexpr std::chrono::microseconds kLongTurn{2000};
  // A turn whose holder let the interpreter lock go to wait (it sleeps in
  // the kernel) is taken over by a waiter: a polling waiter looks at the
  // holder at most every kLetGoLook, and the sleeper watching the turn wakes
  // every kLetGoWatch to look.
  static constexpr std::chrono::microseconds kLetGoLook{20};
  static constexpr std::chrono::microseconds kLetGoWatch{100};
  // Waits for one of several answers in flight that polling catches within
  // its budget, but only after this long on average, are long ones (lanes
  // whose steps wait on a simulator over a pipe): polling would spend that
  // much processor time for each wake-up it saves, and the other answers'
  // work hides a late wake-up anyway, so the thread sleeps at once until its
  // waits are short again. Each new wait counts an eighth in the
  // average; waits polling could not have caught (longer than the budget)
  // count as misses instead.
  static constexpr std::chrono::microseconds kLongTypicalWait{300};
  static bool short_waits(Clock::duration typical) { return typical < kLongTypicalWait; }
  static Clock::duration next_typical(Clock::duration typical, Clock::duration wait) {
    return typical + (wait - typical) / 8;
  }
  // Hits in a row after which a miss does not pause polling.
  static constexpr unsigned kSteadyHits = 16;
  // A wait starting later than this after the last one ended sleeps at once.
  static constexpr std::chrono::microseconds kLoopGap{4000};
  // Polling only with at least this many usable processors, and by at most
  // one thread of the process per this many at a time.
  static constexpr unsigned kMinCpus = 4;

  // A server's poller thread while a stand-in polls its queue: how long a
  // stand-in may be away on a job before the poller thread takes the queue
  // over, and the longest it rests between checks while a stand-in polls.
  static constexpr std::chrono::microseconds kTakeOver{1000};
  static constexpr std::chrono::microseconds kLongestRest{64000};

  // A stand-in thread: how long one poll lasts at most, and how long it waits
  // before it offers itself again when the events had another stand-in or
  // none to give (doubled while refusals follow each other, up to the
  // longest).
  static constexpr std::chrono::seconds kPollSlice{1};
  static constexpr std::chrono::milliseconds kFirstRetry{20};
  static constexpr std::chrono::milliseconds kLongestRetry{1000};

  // A thread of a polling blocking pool standing by (outside the pool's own
  // wait while another thread polls) looks at the queue this often; a
  // polling thread that has not looked for kHeldAfter is running a call, and
  // the others go back to the queue's own wait.
  static constexpr std::chrono::milliseconds kStandbyTick{5};
  static constexpr std::chrono::milliseconds kHeldAfter{1};

  // The kinds of polling, each of which can be switched off for the process
  // with KORVEX_POLL_OFF, to measure what each one is worth: their names
  // separated by commas (spaces around a name are dropped; "turn,wait", not
  // "turn wait"), or "all": "wait" (completion-queue waits), "pool" (the
  // blocking pool's polling thread), "run" (a local run's thread polling its
  // own queue), "stand-in" (idle threads polling a server's queue in its
  // poller thread's place), "turn" (polling for a turn at the interpreter
  // lock). Names are matched exactly ("Turn" is not "turn").
  enum class Kind : unsigned { wait = 1, pool = 2, run = 4, stand_in = 8, turn = 16 };
  static bool off(Kind kind);
  // The switches a KORVEX_POLL_OFF text names (unknown names are ignored).
  static unsigned parse_off(const char* text);
  // The same, warning once (through the log) for each name in it that is
  // none of the kinds: what off() reads from KORVEX_POLL_OFF.
  static unsigned read_off(const char* text);

  // A cgroup CPU quota below this many processors' time leaves none to spend
  // on polling. At two (docker run --cpus=2 on eight processors), polling
  // was measured faster than sleeping and cheaper in processor time on a
  // light environment, and about even on a heavy one.
  static constexpr double kMinQuota = 2.0;

  // The processors in this process's affinity set, read once.
  static unsigned usable_cpus();
  // Whether polling pays at all here: at least kMinCpus processors in the
  // affinity set and no cgroup CPU quota below kMinQuota
  // (korvex_base/cpu_budget), read once.
  static bool enough_cpus();

  // Whether a wait starting `since_last_end` after the last one ended polls
  // first (before pauses are taken into account).
  static bool follows_closely(Clock::duration since_last_end) { return since_last_end <= kLoopGap; }

  // Whether a miss after `hits` hits in a row is a peer held up once (polling
  // goes on) rather than a reason to pause.
  static bool lone_miss(unsigned hits) { return hits >= kSteadyHits; }

  // The pause after a miss that came `since_last_miss` after the previous
  // one, when the previous pause was `previous`: doubled (up to
  // kLongestPause) when the misses come close together, kShortestPause
  // otherwise.
  static Clock::duration next_pause(Clock::duration previous, Clock::duration since_last_miss) {
    const bool again = since_last_miss < kSettle + 4 * previous;
    return again ? std::min<Clock::duration>(previous * 2, kLongestPause) : Clock::duration(kShortestPause);
  }

  // The poller thread's next check while a stand-in polls: longer while the
  // same stand-in keeps polling, back to kTakeOver once one stood down.
  static std::chrono::microseconds next_rest(std::chrono::microseconds rest, bool same_stand_in) {
    return same_stand_in ? std::min(rest * 2, kLongestRest) : kTakeOver;
  }

  // A stand-in's next wait after another refusal.
  static std::chrono::milliseconds next_retry(std::chrono::milliseconds retry) {
    return std::min(retry * 2, kLongestRetry);
  }

  // One of the process's polling places (usable_cpus() / kMinCpus of them),
  // so that many clients waiting at once in one process cannot take the
  // processors their servers need. False when none is free; a taken place is
  // given back with give_back_slot().
  static bool take_slot();
  static void give_back_slot();

  // Called between polls: a polling thread lets a thread that is ready to
  // run on its processor (often the very one it just handed work to, woken
  // there) go first, instead of keeping it waiting until the budget ends.
  static void let_others_run();
  // How many cheap polls (a look at an in-process queue) go between two
  // let_others_run calls; a poll that is a system call of its own yields
  // after each.
  static constexpr unsigned kPollsPerYield = 32;

  // Polls an in-process queue on one of the process's polling places:
  // `poll_one()` (true when it ran something) until it runs something,
  // `stopped()` holds or `until` has passed, stepping aside every
  // kPollsPerYield polls. False when nothing ran or no place was free.
  template <typename PollOne, typename Stopped>
  static bool poll_queue(Clock::time_point until, PollOne&& poll_one, Stopped&& stopped) {
    if (!take_slot()) return false;
    bool handled = false;
    for (unsigned i = 1; !stopped() && Clock::now() < until; ++i) {
      if (poll_one()) {
        handled = true;
        break;
      }
      if (i % kPollsPerYield == 0) let_others_run();
    }
    give_back_slot();
    return handled;
  }
};

}  // namespace korvex_base::async
