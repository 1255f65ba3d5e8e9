#pragma once
// Annotations for clang's thread safety analysis (-Wthread-safety), in the spelling
// of leveldb's port/thread_annotations.h. Other compilers see nothing.
//
// State guarded by a mutex is declared GUARDED_BY(mu_); functions that expect the
// caller to hold it are EXCLUSIVE_LOCKS_REQUIRED(mu_); functions that take it
// themselves are LOCKS_EXCLUDED(mu_). scripts/check-thread-safety compiles the tree
// with clang and the analysis as an error.

#if defined(__clang__) && !defined(SWIG)
#define PLOVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLOVEX_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) PLOVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PLOVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) PLOVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PLOVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) \
  PLOVEX_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) PLOVEX_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) PLOVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCK_RETURNED(x) PLOVEX_THREAD_ANNOTATION(lock_returned(x))
#define LOCKABLE PLOVEX_THREAD_ANNOTATION(lockable)
#define SCOPED_LOCKABLE PLOVEX_THREAD_ANNOTATION(scoped_lockable)
#define EXCLUSIVE_LOCK_FUNCTION(...) PLOVEX_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define SHARED_LOCK_FUNCTION(...) PLOVEX_THREAD_ANNOTATION(shared_lock_function(__VA_ARGS__))
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) \
  PLOVEX_THREAD_ANNOTATION(exclusive_trylock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) PLOVEX_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) PLOVEX_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS PLOVEX_THREAD_ANNOTATION(no_thread_safety_analysis)
