/*
 * Owns a POSIX thread through a movable handle. start() passes the task to the new thread on the
 * heap, and joinable_ records whether the handle still has to be joined or detached. Destroying or
 * overwriting a joinable handle detaches the thread, which then runs on, so whatever its task
 * refers to must outlive it.
 */
#include "common/os_thread.h"

#include <memory>
#include <utility>

#include "common/fatal.h"

namespace common {
namespace {

void* run_body(void* arg) {
  std::unique_ptr<Task> body(static_cast<Task*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

// The source gives up joinable_, so two handles never join or detach the same thread.
OsThread::OsThread(OsThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) detach();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

OsThread::~OsThread() {
  if (joinable_) detach();
}

Result<OsThread, int> OsThread::start(Task body, size_t stack_size) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return err(rc);
  if (stack_size != 0) {
    rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return err(rc);
    }
  }
  auto owned = std::make_unique<Task>(std::move(body));
  OsThread thread;
  rc = pthread_create(&thread.thread_, &attr, &run_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(rc);
  // The thread may already have run and deleted the task; release() only drops the pointer and
  // does not touch it. If creation failed, owned frees the task.
  owned.release();  // the new thread owns it now
  thread.joinable_ = true;
  return thread;
}

void OsThread::join() {
  if (!joinable_) fatal("OsThread::join on a thread that is not joinable");
  if (is_current()) fatal("OsThread::join called from the thread itself");
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

void OsThread::detach() {
  if (!joinable_) return;
  pthread_detach(thread_);
  joinable_ = false;
}

// False once detached or joined, even when called from that thread.
bool OsThread::is_current() const {
  return joinable_ && pthread_equal(thread_, pthread_self()) != 0;
}

}  // namespace common
