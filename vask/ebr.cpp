#include "vask/ebr.hpp"

#include <urcu/urcu-memb.h>

#include "vask/fatal.hpp"

namespace vask::ebr {
namespace {

// Registers the thread with the RCU library on first use and unregisters it when the thread exits.
// Deferred work runs on the library's worker thread, which the library registered itself: that thread
// is marked as registered without a second registration.
struct ThreadState {
  bool registered = false;
  bool owned = false;
  int depth = 0;

  ~ThreadState() {
    if (owned) urcu_memb_unregister_thread();
  }

  void ensure_registered() {
    if (registered) return;
    urcu_memb_register_thread();
    registered = true;
    owned = true;
  }
};

thread_local ThreadState thread_state;

struct Node {
  rcu_head head;
  Deferred work;
};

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
  state.ensure_registered();
  urcu_memb_read_lock();
  ++state.depth;
}

Guard::~Guard() {
  --thread_state.depth;
  urcu_memb_read_unlock();
}

void Guard::defer(Deferred work) const { ebr::defer(std::move(work)); }

void defer(Deferred work) {
  thread_state.ensure_registered();
  auto* node = new Node{{}, std::move(work)};
  urcu_memb_call_rcu(&node->head, run_node);
}

bool pinned() { return thread_state.depth > 0; }

void barrier() {
  if (pinned()) fatal("ebr::barrier called while pinned");
  thread_state.ensure_registered();
  urcu_memb_barrier();
}

}  // namespace vask::ebr
