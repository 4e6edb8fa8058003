// SPDX-License-Identifier: GPL-2.0-or-later
#include "channel/main_loop_handoff.h"
#include "channel/threads.h"

#include <eventloop.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

struct Item {
  GSourceFunc callback;
  gpointer data;
  std::size_t bytes;  // counted in the backlog
};

// What an item costs besides the bytes its owner declares: the queue's slot
// and the records and allocations behind the data.
constexpr std::size_t kItemOverhead = 64;

// Waits for the backlog to fall to `mark`.
struct RoomWaiter {
  std::size_t mark;
  std::function<void()> on_room;
};

// Heap objects that are never destroyed: a thread may hand something over
// while the host process exits.
SkypeMutex &lock = *new SkypeMutex("the lock of the hand-off queue");
// Guarded by `lock`, which is taken alone (channel/threads.h): no host call
// is made and no callback runs holding it (a host may run a timeout at once,
// and the callback takes the lock).
std::deque<Item> &queue = *new std::deque<Item>;
// The bytes of the queued items; written under `lock`, read by any thread.
std::atomic<std::size_t> backlog{0};
std::vector<RoomWaiter> &room_waiters = *new std::vector<RoomWaiter>;  // under `lock`
// Set and cleared on the main thread, read by any thread under `lock`.
int wake_fd = -1;
pid_t wake_fd_owner = 0;  // the process that created wake_fd and its watch
guint watch = 0;
// A wake-up (a write to wake_fd or a timeout) is on its way to the main loop:
// later items ride on it, which saves a system call per item in a burst.
bool wake_pending = false;
// Set while the main thread hands over what it runs itself right after
// (skype_main_loop_handoff_run_here): no wake-up is needed for it.
thread_local bool runs_here = false;
// Set while the main thread runs a pass: what the pass's callbacks hand
// over (a request's completion on a later turn, a debug line behind others)
// is their continuation and runs in the same pass, without a wake-up and a
// turn of the host's loop for it. Counted, so the pass knows to go on. Only
// at the pass's own depth of the main loop: a loop that a callback runs
// inside it is woken as ever.
thread_local bool in_pass = false;
thread_local int pass_loop_depth = 0;
thread_local std::size_t added_in_pass = 0;

// One pass of the main loop runs what was queued when it began, but starts no
// new item after kPassTime: a flood of cheap items goes fast, and the host
// still gets its turn between ones that wait for replies.
constexpr std::size_t kItemsPerPass = static_cast<std::size_t>(-1);
constexpr std::chrono::milliseconds kPassTime{20};

void run_queued(std::size_t limit);

// Set on the main thread, read by the passes there.
void (*pass_begins)() = nullptr;
void (*pass_ends)() = nullptr;

// Runs the hooks around one pass, however it ends: the pair that was set
// when it began, so that a pass that sets them ends as it began.
class PassHooks {
 public:
  PassHooks() : ends_(pass_ends) {
    if (pass_begins != nullptr) pass_begins();
  }
  ~PassHooks() {
    if (ends_ != nullptr) ends_();
  }
  PassHooks(const PassHooks &) = delete;
  PassHooks &operator=(const PassHooks &) = delete;

 private:
  void (*const ends_)();
};

gboolean drain_timeout_cb(gpointer) {
  run_queued(kItemsPerPass);
  return FALSE;
}

void signal_wake_fd(int fd) {
  const std::uint64_t one = 1;
  ssize_t written;
  do written = write(fd, &one, sizeof one);
  while (written < 0 && errno == EINTR);
  // EAGAIN: the counter is full, so the main loop is woken anyway.
}

// Called holding `lock` when the queue holds items that no wake-up is on its
// way for. Signals the descriptor; true when there is none in this process
// (a debug line before any login), and the caller, once it has released the
// lock, must add the timeout.
bool wake_main_loop() {
  wake_pending = true;
  if (wake_fd >= 0 && wake_fd_owner == getpid()) {
    signal_wake_fd(wake_fd);  // under the lock: close() cannot close it meanwhile
    return false;
  }
  return true;
}

void add_drain_timeout() { skype_host_timeout_add(1, drain_timeout_cb, nullptr); }

// Another pass for what this one leaves in the queue.
void reschedule_rest() {
  bool needs_timeout = false;
  {
    std::lock_guard<SkypeMutex> guard(lock);
    if (!wake_pending && !queue.empty()) needs_timeout = wake_main_loop();
  }
  if (needs_timeout) add_drain_timeout();
}

// Called holding `lock`: moves the waiters whose mark the backlog has
// reached into `woken`, to be called once the lock is released.
void take_woken(std::vector<RoomWaiter> &woken) {
  if (room_waiters.empty()) return;
  const std::size_t now = backlog;
  auto reached = std::stable_partition(room_waiters.begin(), room_waiters.end(),
                                       [now](const RoomWaiter &w) { return w.mark < now; });
  std::move(reached, room_waiters.end(), std::back_inserter(woken));
  room_waiters.erase(reached, room_waiters.end());
}

void run_queued(std::size_t limit) {
  std::size_t budget = 0;
  bool needs_timeout = false;
  {
    std::lock_guard<SkypeMutex> guard(lock);
    // A few at a time, each of which may wait for replies: the host gets its
    // turn between them, and what comes meanwhile waits behind the rest.
    budget = std::min(queue.size(), limit);
    wake_pending = false;
    if (queue.size() > budget) needs_timeout = wake_main_loop();  // a pass for the rest
  }
  if (needs_timeout) add_drain_timeout();
  // What the pass's callbacks send (each answer often asks the next
  // question) goes out in one write when the pass ends.
  const PassHooks hooks;
  struct PassScope {
    bool outer = in_pass;
    int outer_depth = pass_loop_depth;
    PassScope() {
      in_pass = true;
      pass_loop_depth = g_main_depth();
    }
    ~PassScope() {
      in_pass = outer;
      pass_loop_depth = outer_depth;
      // Handed over by this pass and left for another: it needs a wake-up.
      if (!outer && added_in_pass != 0) {
        added_in_pass = 0;
        reschedule_rest();
      }
    }
  } scope;
  // One item at a time from the shared queue, so that a nested main loop in
  // one of these callbacks, which runs later items, keeps the order.
  const auto until = std::chrono::steady_clock::now() + kPassTime;
  for (bool first = true;; first = false) {
    if (budget == 0) {
      if (added_in_pass == 0) return;
      budget = added_in_pass;
      added_in_pass = 0;
    }
    --budget;
    if (!first && std::chrono::steady_clock::now() >= until) {
      added_in_pass = 0;
      reschedule_rest();
      return;
    }
    Item item{};
    std::vector<RoomWaiter> woken;
    {
      std::lock_guard<SkypeMutex> guard(lock);
      if (queue.empty()) {
        added_in_pass = 0;
        return;
      }
      item = queue.front();
      queue.pop_front();
      backlog -= item.bytes;
      take_woken(woken);
    }
    for (RoomWaiter &waiter : woken) waiter.on_room();
    item.callback(item.data);
  }
}

void wake_fd_readable_cb(gpointer, gint fd, PurpleInputCondition) {
  std::uint64_t count = 0;
  ssize_t got;
  do got = read(fd, &count, sizeof count);
  while (got < 0 && errno == EINTR);
  run_queued(kItemsPerPass);
}

// Takes the descriptor and its watch out of use; main thread.
void forget_wake_fd() {
  int fd = -1;
  guint old_watch = 0;
  {
    std::lock_guard<SkypeMutex> guard(lock);
    fd = wake_fd;
    old_watch = watch;
    wake_fd = -1;
    wake_fd_owner = 0;
    watch = 0;
  }
  if (old_watch != 0) skype_host_input_remove(old_watch);
  if (fd >= 0) close(fd);
}

}  // namespace

bool skype_main_loop_handoff(GSourceFunc callback, gpointer data, std::size_t bytes) {
  if (purple_eventloop_get_ui_ops() == nullptr) return false;
  bool needs_timeout = false;
  {
    std::lock_guard<SkypeMutex> guard(lock);
    queue.push_back(Item{callback, data, bytes + kItemOverhead});
    backlog += bytes + kItemOverhead;
    if (in_pass && g_main_depth() == pass_loop_depth) ++added_in_pass;
    else if (!wake_pending && !runs_here) needs_timeout = wake_main_loop();
  }
  if (needs_timeout) add_drain_timeout();
  return true;
}

bool skype_main_loop_handoff_empty() {
  std::lock_guard<SkypeMutex> guard(lock);
  return queue.empty();
}

std::size_t skype_main_loop_handoff_backlog() { return backlog; }

void skype_main_loop_handoff_set_pass_hooks(void (*begins)(), void (*ends)()) {
  skype_assert_main_thread("skype_main_loop_handoff_set_pass_hooks");
  pass_begins = begins;
  pass_ends = ends;
}

bool skype_main_loop_handoff_room_or_notify(std::size_t limit, std::function<void()> on_room) {
  std::lock_guard<SkypeMutex> guard(lock);
  if (backlog < limit) return true;
  room_waiters.push_back(RoomWaiter{limit / 2, std::move(on_room)});
  return false;
}

void skype_main_loop_handoff_run_here(const std::function<void()> &produce) {
  skype_assert_main_thread("skype_main_loop_handoff_run_here");
  if (runs_here) {
    produce();
    return;
  }
  runs_here = true;
  produce();
  runs_here = false;
  run_queued(kItemsPerPass);
}

void skype_main_loop_handoff_open() {
  skype_assert_main_thread("skype_main_loop_handoff_open");
  const PurpleEventLoopUiOps *ops = purple_eventloop_get_ui_ops();
  if (ops == nullptr || ops->input_add == nullptr) return;
  {
    std::lock_guard<SkypeMutex> guard(lock);
    if (wake_fd >= 0 && wake_fd_owner == getpid()) return;
  }
  // A descriptor inherited over fork() is shared with the parent, which
  // could take our wake-ups: this process gets one of its own.
  forget_wake_fd();
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;
  const guint new_watch = skype_host_input_add(fd, PURPLE_INPUT_READ, wake_fd_readable_cb, nullptr);
  if (new_watch == 0) {
    close(fd);
    return;
  }
  std::lock_guard<SkypeMutex> guard(lock);
  wake_fd = fd;
  wake_fd_owner = getpid();
  watch = new_watch;
  // What came before the watch may be waiting for a timeout that this host
  // would not wake up for, or for a write to a descriptor now closed.
  wake_pending = !queue.empty();
  if (wake_pending) signal_wake_fd(fd);
}

void skype_main_loop_handoff_close() {
  skype_assert_main_thread("skype_main_loop_handoff_close");
  std::size_t queued = 0;
  {
    std::lock_guard<SkypeMutex> guard(lock);
    if (wake_fd_owner != getpid()) return;
    queued = queue.size();
  }
  run_queued(queued);
  forget_wake_fd();
  // A write to the closed descriptor is lost: what is still queued goes by
  // timeout.
  bool needs_timeout = false;
  {
    std::lock_guard<SkypeMutex> guard(lock);
    wake_pending = false;
    if (!queue.empty()) needs_timeout = wake_main_loop();
  }
  if (needs_timeout) add_drain_timeout();
}
