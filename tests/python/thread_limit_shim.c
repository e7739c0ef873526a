/* A stand-in for a process that may start no more threads (a container's
   pids.max, RLIMIT_NPROC): preloaded, pthread_create fails with EAGAIN once
   armed and given K more successes. Until armed it only passes calls on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long g_left = -1; /* successes left once armed; -1: not armed */
static atomic_long g_calls;
static atomic_long g_refused;
static int g_trace;

/* Arms the limit: `successes` more threads start, then none. A negative
   count lifts it. */
void thread_limit_arm(long successes) {
  atomic_store(&g_refused, 0);
  atomic_store(&g_left, successes);
}

long thread_limit_calls(void) { return atomic_load(&g_calls); }
long thread_limit_refused(void) { return atomic_load(&g_refused); }
void thread_limit_trace(int on) { g_trace = on; }

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static create_fn real;
  if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  atomic_fetch_add(&g_calls, 1);
  if (g_trace) {
    Dl_info info;
    memset(&info, 0, sizeof info);
    dladdr(__builtin_return_address(0), &info);
    fprintf(stderr, "thread_limit: pthread_create from %s\n", info.dli_fname ? info.dli_fname : "?");
  }
  for (;;) {
    long left = atomic_load(&g_left);
    if (left < 0) break;
    if (left == 0) {
      atomic_fetch_add(&g_refused, 1);
      return EAGAIN;
    }
    if (atomic_compare_exchange_weak(&g_left, &left, left - 1)) break;
  }
  return real(thread, attr, start, arg);
}
