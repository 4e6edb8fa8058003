#include "channel/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// No destructor: read by threads that may outlive static destruction.
std::atomic<std::thread::id> main_thread{};

}  // namespace

void skype_note_main_thread() { main_thread.store(std::this_thread::get_id()); }

bool skype_on_main_thread() {
  const std::thread::id noted = main_thread.load();
  return noted != std::thread::id() && noted == std::this_thread::get_id();
}

#ifndef NDEBUG
void skype_assert_main_thread(const char *where) {
  const std::thread::id noted = main_thread.load();
  if (noted == std::thread::id() || noted == std::this_thread::get_id()) return;
  std::fprintf(stderr, "libskype: %s called off the main thread\n", where);
  std::abort();
}
#endif
