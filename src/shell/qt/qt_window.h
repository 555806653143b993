#pragma once
// A top-level window holding one web view. It shows; its page decides (web_page.h).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <QMainWindow>
#include <QPointer>

#include "shell/qt/main_queue.h"
#include "shell/window.h"

class QWebEngineView;

namespace shell::qt {

class WebPage;

class WindowWidget final : public QMainWindow {
  Q_OBJECT
 public:
  explicit WindowWidget(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  WebPage* page = nullptr;
  QWebEngineView* view = nullptr;
  // Unmapped on the display since it was last mapped, whatever Qt believes.
  bool unmapped = false;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> on_close_;
  bool closing_ = false;
};

class QtWindow final : public Window, public std::enable_shared_from_this<QtWindow> {
 public:
  QtWindow(std::string label, std::shared_ptr<MainQueue> queue) : label_(std::move(label)), queue_(std::move(queue)) {}

  const std::string& label() const override { return label_; }
  platform::Expected<void> unminimize() override;
  platform::Expected<void> show() override;
  platform::Expected<void> set_focus() override;
  platform::Expected<void> evaluate_script(std::string script) override;
  platform::Expected<void> navigate(const platform::Url& url) override;
  platform::Expected<std::string> get_webview_url() override;
  WindowState window_state() const override;
  LogicalSize minimum_size() const override;
  void apply_window_state(const WindowState& state, std::uint32_t flags) override;

  // Main thread, for the backend.
  void attach(WindowWidget* widget) { widget_ = widget; }
  WindowWidget* widget() const { return widget_; }
  // Whether the saved state asked for the window to stay hidden when it is first shown.
  bool starts_hidden() const { return starts_hidden_; }
  // The widget is closing: later requests fail, and window_state() keeps answering what it
  // last was.
  void mark_closed();

 private:
  // Runs fn with the widget on the main thread: now when called there, queued otherwise.
  platform::Expected<void> with_widget(std::function<void(WindowWidget&)> fn);
  WindowState read_state() const;

  const std::string label_;
  std::shared_ptr<MainQueue> queue_;
  QPointer<WindowWidget> widget_;  // main thread only
  std::atomic<bool> closed_{false};
  bool starts_hidden_ = false;
  mutable std::mutex state_mutex_;
  WindowState last_state_;
};

}  // namespace shell::qt
