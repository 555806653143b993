#pragma once
// Work handed to the main thread's event loop, shared by the backend and its windows so that a
// window handle held on another thread can still post (or learn that it no longer can).
#include <mutex>
#include <functional>
#include <memory>

#include <QObject>

class QThread;

namespace shell::qt {

class MainQueue {
 public:
  // receiver: an object living on the main thread for as long as the queue is open.
  explicit MainQueue(QObject* receiver);

  // Any thread. Runs fn on the main thread in posting order; false once the loop has ended.
  bool post(std::function<void()> fn);
  bool on_main_thread() const;
  // After it returns, no post reaches the receiver, which may then go.
  void close();

 private:
  QObject* receiver_;
  QThread* main_thread_;  // compared, never dereferenced
  std::mutex mutex_;
  bool open_ = true;
};

// Calls fn and drops whatever it throws: nothing may unwind through the event loop.
template <class F>
void call_dropping_exceptions(F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace shell::qt
