// ThreadSanitizer cannot see that GLib's main loop orders a callback after
// the purple_timeout_add that scheduled it from another thread (GLib is not
// instrumented). These mark that order on the data handed over, so that the
// hand-off is not reported as a race. Outside ThreadSanitizer they are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define SKYPE_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKYPE_TSAN_ANNOTATE 1
#endif
#endif

#if defined(SKYPE_TSAN_ANNOTATE)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
// On the scheduling thread, just before purple_timeout_add.
inline void skype_handoff_release(void *data) { __tsan_release(data); }
// In the callback on the main thread, before the data is read.
inline void skype_handoff_acquire(void *data) { __tsan_acquire(data); }
#else
inline void skype_handoff_release(void *) {}
inline void skype_handoff_acquire(void *) {}
#endif
