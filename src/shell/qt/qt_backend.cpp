#include "shell/qt/qt_backend.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLoggingCategory>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "platform/ascii.h"
#include "platform/fail_fast.h"
#include "platform/processes.h"
#include "shell/assets.h"
#include "shell/core.h"
#include "shell/gate.h"
#include "shell/qt/activation.h"
#include "shell/qt/main_queue.h"
#include "shell/qt/qt_window.h"
#include "shell/qt/scheme_handlers.h"
#include "shell/qt/web_page.h"

namespace shell::qt {

bool MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  return QMetaObject::invokeMethod(
      receiver_, [fn = std::move(fn)] { call_dropping_exceptions(fn); }, Qt::QueuedConnection);
}

void MainQueue::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

MainQueue::MainQueue(QObject* receiver) : receiver_(receiver), main_thread_(receiver->thread()) {}

bool MainQueue::on_main_thread() const { return QThread::currentThread() == main_thread_; }

namespace {

QString from_view(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

int logical_px(double value) { return static_cast<int>(std::lround(value)); }

QColor to_qcolor(const Color& c) { return QColor(c.r, c.g, c.b, c.a); }

std::optional<QIcon> to_qicon(const std::optional<Image>& image) {
  if (!image || image->width == 0 || image->height == 0 ||
      image->rgba.size() != std::size_t{image->width} * image->height * 4)
    return std::nullopt;
  QImage view(image->rgba.data(), static_cast<int>(image->width), static_cast<int>(image->height),
              static_cast<qsizetype>(image->width) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(view.copy()));
}

void add_init_scripts(QWebEnginePage& page, const std::vector<InitScript>& scripts) {
  int index = 0;
  for (const auto& s : scripts) {
    QWebEngineScript script;
    script.setName(QStringLiteral("init-%1").arg(index++));
    script.setSourceCode(QString::fromStdString(s.source));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(s.frames == ScriptFrames::AllFrames);
    page.scripts().insert(script);
  }
}

using XConnection = std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>;

// Qt aborts the process when its X platform cannot connect; ask the server first, so that the
// failure comes back as an error of the build. The connection is kept until Qt has its own: an X
// server whose last client leaves resets, and a connection made during the reset fails.
platform::Expected<XConnection> x_display_reachable() {
  const QByteArray qpa = qgetenv("QT_QPA_PLATFORM");
  const QByteArray display = qgetenv("DISPLAY");
  const bool xcb = qpa.isEmpty() ? !display.isEmpty() : qpa.startsWith("xcb");
  if (!xcb) return XConnection(nullptr, xcb_disconnect);
  XConnection connection(xcb_connect(nullptr, nullptr), xcb_disconnect);
  if (const int error = xcb_connection_has_error(connection.get()); error != 0)
    return platform::fail("cannot open the display \"" + display.toStdString() + "\" (X connection error " +
                          std::to_string(error) + ")");
  return connection;
}

// Qt ends the process itself when its platform cannot start (an unknown QT_QPA_PLATFORM, Wayland
// without a compositor): while the application is constructed, its fatal message becomes the
// start-up failure report, on one line, with the complaints that came before it. When the
// construction succeeds, those go on to the handler that was there before.
class ConstructionMessages {
 public:
  explicit ConstructionMessages(std::string failure_message) {
    failure_message_ = std::move(failure_message);
    previous_ = qInstallMessageHandler(&ConstructionMessages::take);
  }
  ~ConstructionMessages() {
    qInstallMessageHandler(previous_);
    for (const auto& m : held_) {
      QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(), m.category.c_str());
      qt_message_output(m.type, context, m.text);
    }
    held_.clear();
  }
  ConstructionMessages(const ConstructionMessages&) = delete;
  ConstructionMessages& operator=(const ConstructionMessages&) = delete;

 private:
  struct Held {
    QtMsgType type;
    std::string file, function, category;
    int line;
    QString text;
  };

  static std::string one_line(const QString& text) {
    std::string out;
    bool space = false;
    for (unsigned char c : text.trimmed().toStdString()) {
      if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
        space = !out.empty();
        continue;
      }
      if (space) out += ' ';
      space = false;
      if (c < 0x20 || c == 0x7f) {
        const std::uint8_t byte = c;
        out += "\\x" + platform::hex_lower({&byte, 1});
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  static void take(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
      held_.push_back(Held{type, context.file ? context.file : "", context.function ? context.function : "",
                           context.category ? context.category : "", context.line, text});
      return;
    }
    std::string description;
    for (const auto& m : held_)
      if (m.type != QtDebugMsg && m.type != QtInfoMsg) description += one_line(m.text) + "; ";
    description += one_line(text);
    platform::fail_fast(failure_message_ + ": " + description);
  }

  static inline std::string failure_message_;
  static inline QtMessageHandler previous_ = nullptr;
  static inline std::vector<Held> held_;
};

// The application whose end runs when the toolkit ends the process with exit() (it does when
// the display connection is lost): what can still be saved is saved, and the status says it
// was no orderly end.
std::weak_ptr<detail::AppCore> exiting_app;
std::thread::id exiting_thread;

void end_on_toolkit_exit() {
  auto core = exiting_app.lock();
  if (!core || std::this_thread::get_id() != exiting_thread) return;
  if (auto* qt = dynamic_cast<QtBackend*>(core->backend.get())) qt->display_lost();
  core->begin_end(1);
  core->end(AppHandle(core), 1);
}

void center_on_primary_screen(QWidget& widget) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  QSize size = widget.size();
  widget.move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

}  // namespace

// Another X client may destroy a window of ours (XDestroyWindow): the window is gone as surely as
// after a close, so the close runs for it. It may also unmap it, which Qt does not notice: the
// window then counts as unmapped until it is mapped again, so that showing it maps it anew.
class ForeignDestroyFilter final : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto kind = static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f;
    xcb_window_t window = 0;
    if (kind == XCB_DESTROY_NOTIFY)
      window = static_cast<const xcb_destroy_notify_event_t*>(message)->window;
    else if (kind == XCB_UNMAP_NOTIFY)
      window = static_cast<const xcb_unmap_notify_event_t*>(message)->window;
    else if (kind == XCB_MAP_NOTIFY)
      window = static_cast<const xcb_map_notify_event_t*>(message)->window;
    else
      return false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* widget = qobject_cast<WindowWidget*>(w);
      if (!widget || !widget->testAttribute(Qt::WA_WState_Created) || widget->internalWinId() != window) continue;
      if (kind != XCB_DESTROY_NOTIFY) {
        widget->unmapped = kind == XCB_UNMAP_NOTIFY;
        continue;
      }
      // Qt's own requests on the window that is gone fail from here on; each would be a warning.
      QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\nqt.qpa.xcb.warning=false"));
      QTimer::singleShot(0, widget, [widget] { widget->close(); });
    }
    return false;
  }
};

QtBackend::QtBackend(std::string failure_message) : failure_message_(std::move(failure_message)) {}

QtBackend::~QtBackend() { shutdown(); }

void QtBackend::shutdown() {
  if (queue_) queue_->close();
  // Pages go before their profile, the profile before the application, whose end stops the web
  // engine: only then has its network service written the cookie store out.
  if (qapp_ && display_lost_) {
    // Nothing that speaks to the display can go: not the widgets, not the application object,
    // and with it not the web engine (its end crashes without the display). The pages and their
    // profile go; what the engine has not written by now is lost.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* widget = qobject_cast<WindowWidget*>(w)) delete widget->page;
    delete profile_;
    profile_ = nullptr;
    return;
  }
  if (qapp_)
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<WindowWidget*>(w)) delete w;
  delete profile_;
  profile_ = nullptr;
  receiver_.reset();
  if (qapp_ && destroy_filter_) qapp_->removeNativeEventFilter(destroy_filter_.get());
  qapp_.reset();
  destroy_filter_.reset();
}

std::vector<ScreenArea> QtBackend::screens() const {
  std::vector<ScreenArea> out;
  if (!qapp_) return out;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    out.push_back(ScreenArea{area.x(), area.y(), area.width(), area.height(), screen == primary});
  }
  return out;
}

platform::Expected<void> QtBackend::init(const AppHandle& app) {
  if (QCoreApplication::instance()) return platform::fail("an event loop exists already");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return platform::fail("no display to open windows on (DISPLAY and WAYLAND_DISPLAY are not set)");
  auto x_probe = x_display_reachable();
  if (!x_probe) return platform::unexpected(x_probe.error());
  core_ = app.core_for_run();

  args_ = platform::command_line_args();
  if (args_.empty()) args_.emplace_back(app.context().identifier());
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  argc_ = static_cast<int>(args_.size());

  // The standard error stream carries the program's own reports; the engine's start-up summary
  // stays off it unless QT_LOGGING_RULES asks for it.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  // The engine learns its schemes before it starts.
  register_schemes();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The application's folders are named after the identifier, whatever the program file is called.
  QCoreApplication::setApplicationName(from_view(app.context().identifier()));
  {
    ConstructionMessages messages(failure_message_);
    qapp_ = std::make_unique<QApplication>(argc_, argv_.data());
  }
  // The loop ends when the shell's last window has closed (window_closing), not on Qt's count.
  qapp_->setQuitOnLastWindowClosed(false);
  destroy_filter_ = std::make_unique<ForeignDestroyFilter>();
  qapp_->installNativeEventFilter(destroy_filter_.get());
  exiting_app = core_;
  exiting_thread = std::this_thread::get_id();
  static const bool registered = std::atexit(&end_on_toolkit_exit) == 0;
  (void)registered;
  receiver_ = std::make_unique<QObject>();
  queue_ = std::make_shared<MainQueue>(receiver_.get());
  return {};
}

QWebEngineProfile* QtBackend::profile(const AppContext& context) {
  if (profile_) return profile_;
  // Made on the first window, so that a copy that only hands over its arguments never starts the
  // web engine. Persistent, so that the launcher site's login survives restarts.
  QString id = from_view(context.identifier());
  if (id.isEmpty()) id = QStringLiteral("default");
  // Its storage is the standard one for the application's name, which init sets to the
  // identifier: $XDG_DATA_HOME/<identifier>/QtWebEngine/<identifier>, the cache likewise.
  profile_ = new QWebEngineProfile(id);
  // Every address of a scheme the engine cannot load reaches acceptNavigationRequest, with or
  // without a user gesture; the page refuses them all there, so the engine never hands one out.
  profile_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
  profile_->installUrlSchemeHandler(QByteArray(kAssetScheme.data(), kAssetScheme.size()),
                                    new AssetSchemeHandler(context, profile_));
  profile_->installUrlSchemeHandler(QByteArray(kBridgeScheme.data(), kBridgeScheme.size()),
                                    new BridgeSchemeHandler(context, profile_));
  return profile_;
}

platform::Expected<std::shared_ptr<Window>> QtBackend::create_window(const AppHandle& app, WindowConfig config) {
  if (!qapp_) return platform::fail("the event loop does not exist");
  if (!on_main_thread()) return platform::fail("windows are created on the main thread");
  if (app.find_window(config.label)) return platform::fail("a window labelled \"" + config.label + "\" exists");

  auto window = std::make_shared<QtWindow>(config.label, queue_);
  std::weak_ptr<QtWindow> weak = window;

  WebPage::Handlers handlers;
  handlers.navigation = std::move(config.on_navigation);
  handlers.new_window = std::move(config.on_new_window);
  if (config.on_page_load) {
    handlers.page_load = [weak, on_load = std::move(config.on_page_load)](const PageLoadPayload& payload) {
      if (auto w = weak.lock()) on_load(*w, payload);
    };
  }

  auto* widget = new WindowWidget([this, weak] {
    if (auto w = weak.lock()) window_closing(w);
  });
  widget->setAttribute(Qt::WA_DeleteOnClose);
  auto* view = new QWebEngineView(widget);
  auto* page = new WebPage(profile(app.context()), std::move(handlers), view);
  view->setPage(page);
  widget->view = view;
  widget->page = page;
  widget->setCentralWidget(view);

  widget->setWindowTitle(QString::fromStdString(config.title));
  if (config.min_inner_size)
    widget->setMinimumSize(logical_px(config.min_inner_size->width), logical_px(config.min_inner_size->height));
  widget->resize(logical_px(config.inner_size.width), logical_px(config.inner_size.height));
  if (config.background_color) {
    QColor colour = to_qcolor(*config.background_color);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
    page->setBackgroundColor(colour);
  }
  if (auto icon = to_qicon(app.context().default_window_icon())) widget->setWindowIcon(*icon);
  add_init_scripts(*page, config.init_scripts);
  if (config.center) center_on_primary_screen(*widget);

  window->attach(widget);
  ++open_windows_;
  // Plug-ins (the saved window state) see the window before it is shown.
  app.core_for_run()->window_created(app, window);
  page->load(QUrl(QString::fromUtf8(kAssetOrigin.data(), kAssetOrigin.size()) + "/" +
                  QString::fromStdString(config.start_page)));
  if (!window->starts_hidden()) widget->show();
  return std::shared_ptr<Window>(window);
}

void QtBackend::window_closing(const std::shared_ptr<QtWindow>& window) {
  auto core = core_.lock();
  const bool last = --open_windows_ == 0;
  // The update task must know at once that the end has begun: it starts nothing from now on.
  if (last && core) core->begin_end(0);
  if (core) call_dropping_exceptions([&] { core->window_closing(AppHandle(core), *window); });
  window->mark_closed();
  if (core) core->window_destroyed(window->label());
  if (last) QCoreApplication::exit(0);
}

int QtBackend::run_loop(std::function<void()> on_started) {
  if (!qapp_) return 1;
  QTimer::singleShot(0, receiver_.get(), [on_started = std::move(on_started)] {
    try {
      on_started();
    } catch (const std::exception& e) {
      platform::fail_fast(std::string("Failed to setup app: ") + e.what());
    } catch (...) {
      platform::fail_fast("Failed to setup app: unknown exception");
    }
  });
  int code = qapp_->exec();
  queue_->close();
  return code;
}

bool QtBackend::post(std::function<void()> fn) { return queue_ && queue_->post(std::move(fn)); }

void QtBackend::quit(int code) {
  if (on_main_thread())
    QCoreApplication::exit(code);
  else
    post([code] { QCoreApplication::exit(code); });
}

bool QtBackend::on_main_thread() const { return queue_ && queue_->on_main_thread(); }

std::shared_ptr<void> QtBackend::watch_fd(int fd, std::function<void()> on_readable) {
  if (!on_main_thread()) return nullptr;
  auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [fn = std::move(on_readable)] { call_dropping_exceptions(fn); });
  return std::shared_ptr<void>(notifier, [queue = queue_](void* p) {
    auto* n = static_cast<QSocketNotifier*>(p);
    if (queue->on_main_thread())
      delete n;
    else
      n->deleteLater();
  });
}

std::string QtBackend::request_activation_token() { return request_startup_id(); }

void QtBackend::set_activation_token(std::string token) { set_pending_activation(std::move(token)); }

}  // namespace shell::qt
