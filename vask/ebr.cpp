#include "vask/ebr.hpp"

#include <urcu/urcu-mb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vask/fatal.hpp"

namespace vask::ebr {
namespace {

struct Node {
  rcu_head head;
  Deferred work;
};

// Reclaimed work is gathered into batches of this many steps, one grace period per batch.
constexpr std::size_t kBatchSize = 128;
// The least time between two grace periods of reclaimed batches: a busy writer seals a batch every few
// dozen operations.
constexpr auto kGracePeriodSpacing = std::chrono::microseconds(200);
// How often a grace period looks again at a thread that is still pinned.
constexpr auto kPinnedRecheck = std::chrono::microseconds(50);
// A thread that has not unpinned for this long hands its reclaimed work to the library's worker, so an
// idle thread holds no retired memory for longer.
constexpr auto kIdleSweep = std::chrono::milliseconds(50);

// The epoch of reclaimed work: a pinned thread records the epoch it pinned in; a grace period advances
// the epoch and waits until no thread is still pinned in an earlier one.
std::atomic<std::uint64_t> reclaim_epoch{1};

// A sealed batch of reclaimed work and the epoch whose grace period it waits for.
struct Batch {
  std::uint64_t ticket = 0;
  std::vector<Deferred> work;

  void run() {
    for (Deferred& step : work) step();
  }
};

// A batch handed to the library's worker, which runs it after a grace period of its own (every pinned
// thread is also in the library's read-side section).
struct GivenUp {
  rcu_head head;
  Batch batch;
};

void run_given_up(rcu_head* head) {
  // The head is the first member, so both share one address.
  auto* given_up = reinterpret_cast<GivenUp*>(head);
  given_up->batch.run();
  delete given_up;
}

void give_up_batch(Batch batch) {
  auto* given_up = new GivenUp{{}, std::move(batch)};
  urcu_mb_call_rcu(&given_up->head, run_given_up);
}

// One thread as the grace periods see it: the epoch it is pinned in (0 while unpinned) and its
// reclaimed work, the batch being filled and the sealed ones, oldest first. The thread takes the lock
// for each step on its work; barrier() and the idle sweep take it to hand the work over.
struct Participant {
  std::atomic<std::uint64_t> pinned_in{0};
  std::atomic<bool> locked{false};
  std::vector<Deferred> filling;
  std::deque<Batch> sealed;
  // Read without the lock: whether an unpin has batches to look at, and whether the thread is active.
  std::atomic<std::size_t> sealed_count{0};
  std::atomic<std::uint64_t> unpins{0};
  // The idle sweep's own record of `unpins`.
  std::uint64_t unpins_seen = 0;

  void lock() {
    while (locked.exchange(true, std::memory_order_acquire)) {
      while (locked.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock() { locked.store(false, std::memory_order_release); }

  // The following run with the lock held.
  void seal();
  // Runs the batches whose grace period has passed.
  void run_passed();
  // Hands everything to the library's worker.
  void give_up() {
    for (Batch& batch : sealed) give_up_batch(std::move(batch));
    sealed.clear();
    sealed_count.store(0, std::memory_order_relaxed);
    if (!filling.empty()) {
      Batch batch;
      batch.work.swap(filling);
      give_up_batch(std::move(batch));
    }
  }
};

// Every thread that pinned, so that grace periods, barrier() and the idle sweep can reach it.
struct Registry {
  std::mutex mutex;
  std::vector<Participant*> threads;
};

Registry& registry() {
  // Never destroyed: threads may leave during the process's exit.
  static auto* instance = new Registry();
  return *instance;
}

// Grace periods for reclaimed batches, run by one helper thread while batches wait. The library's own
// worker sleeps 10 ms between grace periods, long enough for a busy writer to retire megabytes that are
// cold by the time they are freed; batches waiting for this thread are freed while their memory is still
// in the writer's caches. Nothing ever waits for the helper, and it wakes no one: it advances the epoch
// and polls the threads' pinned epochs, and threads compare its last finished epoch with their batches'
// tickets. The helper also hands the work of idle threads to the library's worker.
class GracePeriods {
 public:
  static GracePeriods& instance() {
    // Never destroyed: the helper may still be waiting when the process exits.
    static auto* periods = new GracePeriods();
    return *periods;
  }

  // Starts the helper, once per process, when the first thread reclaims work.
  void start() {
    std::lock_guard lock(mutex_);
    if (helper_started_) return;
    helper_started_ = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      fatal("could not start the engine's reclamation thread");
    }
  }

  // The epoch whose grace period a batch sealed now waits for: it begins after the call.
  static std::uint64_t ticket() { return reclaim_epoch.load() + 1; }
  std::uint64_t passed() const { return passed_.load(std::memory_order_acquire); }

  void request(std::uint64_t ticket) {
    if (wanted_.load(std::memory_order_relaxed) >= ticket) return;
    {
      std::lock_guard lock(mutex_);
      if (wanted_.load(std::memory_order_relaxed) < ticket) wanted_.store(ticket, std::memory_order_relaxed);
    }
    wake_.notify_one();
  }

 private:
  bool wanted() const { return passed_.load() < wanted_.load(std::memory_order_relaxed); }

  void run() {
    auto last_sweep = std::chrono::steady_clock::now();
    const auto sweep_when_due = [&] {
      if (const auto now = std::chrono::steady_clock::now(); now - last_sweep >= kIdleSweep) {
        sweep_idle();
        last_sweep = now;
      }
    };
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait_for(lock, kIdleSweep, [&] { return wanted(); });
      const bool pass = wanted();
      lock.unlock();
      if (pass) {
        const std::uint64_t epoch = reclaim_epoch.fetch_add(1) + 1;
        while (pinned_before(epoch)) {
          sweep_when_due();
          std::this_thread::sleep_for(kPinnedRecheck);
        }
        passed_.store(epoch, std::memory_order_release);
        std::this_thread::sleep_for(kGracePeriodSpacing);
      }
      sweep_when_due();
      lock.lock();
    }
  }

  // Whether some thread is still pinned in an epoch before `epoch`.
  static bool pinned_before(std::uint64_t epoch) {
    std::lock_guard lock(registry().mutex);
    for (const Participant* thread : registry().threads) {
      const std::uint64_t pinned_in = thread->pinned_in.load();
      if (pinned_in != 0 && pinned_in < epoch) return true;
    }
    return false;
  }

  // Threads that have not unpinned since the last sweep give their work to the library's worker.
  static void sweep_idle() {
    std::lock_guard lock(registry().mutex);
    for (Participant* thread : registry().threads) {
      const std::uint64_t unpins = thread->unpins.load(std::memory_order_relaxed);
      if (unpins != thread->unpins_seen) {
        thread->unpins_seen = unpins;
        continue;
      }
      thread->lock();
      thread->give_up();
      thread->unlock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool helper_started_ = false;
  std::atomic<std::uint64_t> wanted_{0};
  std::atomic<std::uint64_t> passed_{0};
};

void Participant::seal() {
  Batch batch;
  batch.ticket = GracePeriods::ticket();
  batch.work.swap(filling);
  filling.reserve(kBatchSize);
  sealed.push_back(std::move(batch));
  sealed_count.store(sealed.size(), std::memory_order_relaxed);
  GracePeriods::instance().request(sealed.back().ticket);
}

void Participant::run_passed() {
  const std::uint64_t passed = GracePeriods::instance().passed();
  while (!sealed.empty() && sealed.front().ticket <= passed) {
    Batch batch = std::move(sealed.front());
    sealed.pop_front();
    batch.run();
  }
  sealed_count.store(sealed.size(), std::memory_order_relaxed);
}

// Registers the thread with the RCU library on first use and unregisters it when the thread exits.
// Deferred work runs on the library's worker thread, which the library registered itself: that thread
// is marked as registered without a second registration.
struct ThreadState {
  bool registered = false;
  bool owned = false;
  int depth = 0;
  Participant* participant = nullptr;

  ~ThreadState() {
    if (participant != nullptr) {
      {
        std::lock_guard lock(registry().mutex);
        auto& threads = registry().threads;
        threads.erase(std::find(threads.begin(), threads.end(), participant));
      }
      participant->give_up();
      delete participant;
    }
    if (owned) urcu_mb_unregister_thread();
  }

  void ensure_registered() {
    if (registered) return;
    urcu_mb_register_thread();
    registered = true;
    owned = true;
  }

  Participant& ensure_participant() {
    if (participant == nullptr) {
      ensure_registered();
      participant = new Participant();
      participant->filling.reserve(kBatchSize);
      {
        std::lock_guard lock(registry().mutex);
        registry().threads.push_back(participant);
      }
      GracePeriods::instance().start();
    }
    return *participant;
  }
};

thread_local ThreadState thread_state;

void run_node(rcu_head* head) {
  // The head is the node's first member, so both share one address.
  Node* node = reinterpret_cast<Node*>(head);
  thread_state.registered = true;
  node->work();
  delete node;
}

}  // namespace

Guard::Guard() {
  ThreadState& state = thread_state;
  Participant& participant = state.ensure_participant();
  urcu_mb_read_lock();
  if (state.depth++ == 0) {
    // A full barrier between recording the epoch and reading anything shared: a grace period that
    // advanced the epoch either sees this thread pinned or this thread sees what was retired before.
    participant.pinned_in.exchange(reclaim_epoch.load());
  }
}

Guard::~Guard() {
  ThreadState& state = thread_state;
  urcu_mb_read_unlock();
  if (--state.depth != 0) return;
  Participant& participant = *state.participant;
  participant.pinned_in.store(0, std::memory_order_release);
  participant.unpins.store(participant.unpins.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (participant.sealed_count.load(std::memory_order_relaxed) == 0) return;
  participant.lock();
  participant.run_passed();
  participant.unlock();
}

void Guard::defer(Deferred work) const { ebr::defer(std::move(work)); }

void Guard::reclaim(Deferred work) const {
  Participant& participant = *thread_state.participant;
  participant.lock();
  participant.filling.push_back(std::move(work));
  if (participant.filling.size() >= kBatchSize) participant.seal();
  participant.unlock();
}

void defer(Deferred work) {
  thread_state.ensure_registered();
  auto* node = new Node{{}, std::move(work)};
  urcu_mb_call_rcu(&node->head, run_node);
}

bool pinned() { return thread_state.depth > 0; }

void barrier() {
  if (pinned()) fatal("ebr::barrier called while pinned");
  thread_state.ensure_registered();
  {
    std::lock_guard lock(registry().mutex);
    for (Participant* thread : registry().threads) {
      thread->lock();
      thread->give_up();
      thread->unlock();
    }
  }
  urcu_mb_barrier();
}

}  // namespace vask::ebr
