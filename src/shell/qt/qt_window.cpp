/*
 * Carries each window request to its Qt widget on the main thread: when called there it acts at
 * once; from any other thread it posts a closure through the shared MainQueue. Each closure holds
 * a strong reference to the window and checks again, when it runs, that the window is open and its
 * widget still exists. The backend calls mark_closed when the widget starts closing; from then on
 * requests fail with "window closed". window_state reads the widget live on the main thread, and
 * otherwise returns the copy that mark_closed saved under the mutex. get_webview_url alone blocks
 * its caller, waiting on a promise that the posted closure fulfils.
 */
#include "shell/qt/qt_window.h"

#include <future>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineView>

#include "shell/qt/activation.h"
#include "shell/qt/web_page.h"

namespace shell::qt {

namespace {
platform::Unexpected<platform::Error> window_closed() { return platform::fail("window closed"); }
}  // namespace

void WindowWidget::closeEvent(QCloseEvent* event) {
  // The backend's close bookkeeping, which counts open windows, runs once per widget; a repeated
  // close event is still accepted.
  if (!closing_) {
    closing_ = true;
    call_dropping_exceptions(on_close_);
  }
  event->accept();
}

platform::Expected<void> QtWindow::with_widget(std::function<void(WindowWidget&)> fn) {
  if (closed_) return window_closed();
  if (queue_->on_main_thread()) {
    // widget_ is a QPointer, so it turns null as soon as Qt deletes the widget, even before
    // closed_ is set.
    if (!widget_) return window_closed();
    fn(*widget_);
    return {};
  }
  // shared_from_this keeps this object alive until the closure runs; the window may close between
  // posting and running, hence the second check.
  bool posted = queue_->post([self = shared_from_this(), fn = std::move(fn)] {
    if (!self->closed_ && self->widget_) fn(*self->widget_);
  });
  // Success here means only that the request was queued; it may still be skipped if the window
  // closes first.
  if (!posted) return platform::fail("event loop has ended");
  return {};
}

platform::Expected<void> QtWindow::unminimize() {
  return with_widget([](WindowWidget& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}

platform::Expected<void> QtWindow::show() {
  return with_widget([](WindowWidget& w) {
    // Unmapped by someone else, it is still shown as far as Qt knows, and show() alone does nothing.
    if (w.unmapped && w.isVisible()) w.hide();
    w.show();
  });
}

platform::Expected<void> QtWindow::set_focus() {
  return with_widget([](WindowWidget& w) { activate(w); });
}

platform::Expected<void> QtWindow::evaluate_script(std::string script) {
  return with_widget([script = std::move(script)](WindowWidget& w) {
    w.page->run_script(QString::fromStdString(script));
  });
}

platform::Expected<void> QtWindow::navigate(const platform::Url& url) {
  return with_widget([href = url.href()](WindowWidget& w) {
    w.page->go_to(QUrl(QString::fromStdString(href)));
  });
}

platform::Expected<std::string> QtWindow::get_webview_url() {
  auto read = [](WindowWidget& w) { return w.page->url().toString(QUrl::FullyEncoded).toStdString(); };
  if (closed_) return window_closed();
  if (queue_->on_main_thread()) {
    if (!widget_) return window_closed();
    return read(*widget_);
  }
  // The promise is shared because both this frame and the copied closure must hold it.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  bool posted = queue_->post([self = shared_from_this(), answer, read] {
    if (!self->closed_ && self->widget_)
      answer->set_value(read(*self->widget_));
    else
      answer->set_value(std::nullopt);
  });
  if (!posted) return platform::fail("event loop has ended");
  try {
    // A request dropped with the loop breaks the promise.
    if (auto url = future.get()) return *url;
    return window_closed();
  } catch (const std::future_error&) {
    return platform::fail("no answer from the event loop");
  }
}

WindowState QtWindow::read_state() const {
  // Callers make sure widget_ is non-null before calling.
  const WindowWidget& w = *widget_;
  WindowState s;
  s.width = static_cast<std::uint32_t>(std::max(0, w.width()));
  s.height = static_cast<std::uint32_t>(std::max(0, w.height()));
  s.x = w.pos().x();
  s.y = w.pos().y();
  s.maximized = w.isMaximized();
  // A maximized window's pos is its maximized spot; normalGeometry gives the place it returns to,
  // kept as prev_x and prev_y.
  QPoint normal = s.maximized ? w.normalGeometry().topLeft() : w.pos();
  s.prev_x = normal.x();
  s.prev_y = normal.y();
  s.visible = w.isVisible();
  s.decorated = !w.windowFlags().testFlag(Qt::FramelessWindowHint);
  s.fullscreen = w.isFullScreen();
  return s;
}

WindowState QtWindow::window_state() const {
  // Off the main thread, or once closed, the answer is the copy made in mark_closed.
  if (queue_->on_main_thread() && widget_ && !closed_) return read_state();
  std::lock_guard lock(state_mutex_);
  return last_state_;
}

LogicalSize QtWindow::minimum_size() const {
  if (!queue_->on_main_thread() || !widget_) return {};
  return LogicalSize{static_cast<double>(widget_->minimumWidth()), static_cast<double>(widget_->minimumHeight())};
}

void QtWindow::mark_closed() {
  if (widget_) {
    std::lock_guard lock(state_mutex_);
    // The copy is taken before closed_ is set, because the readers above switch to it as soon as
    // the flag is true.
    last_state_ = read_state();
  }
  closed_ = true;
}

void QtWindow::apply_window_state(const WindowState& state, std::uint32_t flags) {
  if (!queue_->on_main_thread() || !widget_ || closed_) return;
  WindowWidget& w = *widget_;
  if (flags & kStateDecorations) {
    bool was_visible = w.isVisible();
    w.setWindowFlag(Qt::FramelessWindowHint, !state.decorated);
    if (was_visible) w.show();  // changing the flags hides a shown window
  }
  // A zero width or height in the saved state leaves the current size unchanged.
  if ((flags & kStateSize) && state.width > 0 && state.height > 0)
    w.resize(static_cast<int>(state.width), static_cast<int>(state.height));
  if (flags & kStatePosition) {
    // A position saved on a screen that is gone would put the window out of reach.
    QRect frame(QPoint(state.x, state.y), w.size());
    for (QScreen* screen : QGuiApplication::screens()) {
      if (screen->geometry().intersects(frame)) {
        w.move(state.x, state.y);
        break;
      }
    }
  }
  Qt::WindowStates states = w.windowState();
  if (flags & kStateMaximized) states.setFlag(Qt::WindowMaximized, state.maximized);
  if (flags & kStateFullscreen) states.setFlag(Qt::WindowFullScreen, state.fullscreen);
  if (states != w.windowState()) w.setWindowState(states);
  if (flags & kStateVisible) {
    // With visible false, the backend skips its first show; after that, only a window already
    // shown or hidden explicitly is switched here.
    starts_hidden_ = !state.visible;
    // Before the first show the backend decides; it reads starts_hidden().
    if (w.testAttribute(Qt::WA_WState_ExplicitShowHide) && w.isVisible() != state.visible) w.setVisible(state.visible);
  }
}

}  // namespace shell::qt
