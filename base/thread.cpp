/*
 * Starts a pthread with the requested stack and guard sizes, and joins it through the object that
 * started it. The body is boxed on the heap; the new thread takes ownership of the box and frees
 * it once the body returns. A move hands the joining duty to the target and clears started_ in the
 * source, so only one object ever joins.
 */
#include "base/thread.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <new>
#include <utility>

namespace zox {
namespace {

void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // A thread this object already owns is joined first, so it is not lost when its handle is
    // overwritten.
    join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Result<Thread> Thread::start(std::function<void()> body, ThreadOptions options) {
  // With nothrow, a failed allocation becomes OutOfMemory instead of an exception.
  auto* boxed = new (std::nothrow) std::function<void()>(std::move(body));
  if (boxed == nullptr) return fail(Error::OutOfMemory);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete boxed;
    return fail(Error::SystemResources);
  }
  if (options.stack_size != 0) pthread_attr_setstacksize(&attr, options.stack_size);
  pthread_attr_setguardsize(&attr, options.guard_size);
  // New threads start with SIGHUP, SIGINT and SIGTERM blocked, so those
  // signals are only ever handled on the main thread.
  sigset_t termination, previous;
  sigemptyset(&termination);
  sigaddset(&termination, SIGHUP);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGTERM);
  // A new thread inherits the caller's signal mask, so the signals are blocked just around
  // pthread_create.
  pthread_sigmask(SIG_BLOCK, &termination, &previous);
  Thread thread;
  int rc = pthread_create(&thread.handle_, &attr, thread_entry, boxed);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never started, so the box is still owned here.
    delete boxed;
    if (rc == EAGAIN) return fail(Error::SystemResources);
    if (rc == ENOMEM) return fail(Error::OutOfMemory);
    return fail(Error::Unexpected);
  }
  // Set only on success, so a failed start leaves nothing for the destructor to join.
  thread.started_ = true;
  return thread;
}

void Thread::join() noexcept {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  // Cleared so that a second join or the destructor does nothing.
  started_ = false;
}

}  // namespace zox
