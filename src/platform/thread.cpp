// Threads with a chosen stack size over pthreads.
#include "platform/thread.h"

#include <pthread.h>

#include <exception>
#include <memory>
#include <system_error>

#include "platform/fail_fast.h"
#include "platform/files.h"

namespace platform::detail {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

struct Handle {
  pthread_t id{};
  bool joined = false;
  ~Handle() {
    if (!joined) ::pthread_detach(id);  // dropped without a join: let it end on its own
  }
};

std::string error_text(int error) { return io_error_text(std::error_code(error, std::system_category())); }

// Called from C: no exception may leave it.
void* run_thread(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_thread_name(start->name);
  try {
    start->body();
  } catch (const std::exception& e) {
    fail_fast(std::string("thread body threw: ") + e.what());
  } catch (...) {
    fail_fast("thread body threw");
  }
  return nullptr;
}

}  // namespace

Expected<std::shared_ptr<void>> start_thread(std::size_t stack_size, std::string name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int error = ::pthread_attr_init(&attr); error != 0) return fail(error_text(error));
  if (int error = stack_size == 0 ? 0 : ::pthread_attr_setstacksize(&attr, stack_size); error != 0) {
    ::pthread_attr_destroy(&attr);
    return fail(error_text(error));
  }
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  auto handle = std::make_shared<Handle>();
  const int error = ::pthread_create(&handle->id, &attr, run_thread, start.get());
  ::pthread_attr_destroy(&attr);
  if (error != 0) {
    handle->joined = true;  // there is no thread to detach
    return fail(error_text(error));
  }
  start.release();  // owned by the new thread now
  return std::shared_ptr<void>(std::move(handle));
}

void join_thread_handle(const std::shared_ptr<void>& handle) {
  auto* h = static_cast<Handle*>(handle.get());
  if (h == nullptr || h->joined) return;
  if (int error = ::pthread_join(h->id, nullptr); error != 0)
    fail_fast("unable to join thread: " + error_text(error));
  h->joined = true;
}

}  // namespace platform::detail

namespace platform {

Expected<void> spawn_detached_thread(std::string name, std::function<void()> body) {
  // Size 0 keeps the attribute's default; the handle going out of scope detaches the thread.
  auto handle = detail::start_thread(0, std::move(name), std::move(body));
  if (!handle) return unexpected(handle.error());
  return {};
}

}  // namespace platform
