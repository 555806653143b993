#include "shell/qt/web_page.h"

#include <utility>

#include <QLoggingCategory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineUrlScheme>

#include "shell/qt/main_queue.h"

// Page console output stays off the standard error stream, which carries the program's own
// reports; QT_LOGGING_RULES="quorvanta.page.debug=true" shows it.
Q_LOGGING_CATEGORY(qvPageConsole, "quorvanta.page", QtWarningMsg)

namespace shell::qt {

bool loaded_by_engine(const QString& scheme) {
  static const QStringList kBuiltIn = {"http", "https", "ws", "wss", "file", "data", "blob", "about", "javascript",
                                       "filesystem", "view-source", "chrome", "chrome-error", "devtools", "qrc"};
  if (kBuiltIn.contains(scheme)) return true;
  // Schemes registered with the engine, which this shell's handlers serve.
  return !QWebEngineUrlScheme::schemeByName(scheme.toLatin1()).name().isEmpty();
}

platform::Expected<platform::Url, platform::UrlError> parse_qurl(const QUrl& url) {
  return platform::parse_url(url.toString(QUrl::FullyEncoded).toStdString());
}

WebPage::WebPage(QWebEngineProfile* profile, Handlers handlers, QObject* parent)
    : QWebEnginePage(profile, parent), handlers_(std::move(handlers)) {
  connect(this, &QWebEnginePage::newWindowRequested, this, &WebPage::on_new_window);
  connect(this, &QWebEnginePage::loadingChanged, this, &WebPage::on_loading_changed);
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  // An address the engine cannot load itself would be handed to the system by the engine; only
  // the program's handlers may do that, so such a navigation never goes on.
  const bool external = !loaded_by_engine(url.scheme());
  // Frames (the games) are not held to the policy.
  if (!is_main_frame) return !external;
  bool allowed = true;
  if (handlers_.navigation) {
    auto parsed = parse_qurl(url);
    allowed = false;
    if (parsed) call_dropping_exceptions([&] { allowed = handlers_.navigation(*parsed); });
  }
  if (!allowed || external) return false;
  if (type != NavigationTypeRedirect) announce_start(url);
  return true;
}

void WebPage::on_new_window(QWebEngineNewWindowRequest& request) {
  // The request is never opened in a page: no window appears, whatever the handler says.
  if (!handlers_.new_window) return;
  auto parsed = parse_qurl(request.requestedUrl());
  if (!parsed) return;
  call_dropping_exceptions([&] { (void)handlers_.new_window(*parsed, NewWindowFeatures{}); });
}

void WebPage::announce_start(const QUrl& url) {
  announced_ = url;
  if (!handlers_.page_load) return;
  PageLoadPayload payload{PageLoadEvent::Started, url.toString(QUrl::FullyEncoded).toStdString()};
  // After the engine has its answer: the handler may itself start a navigation.
  QMetaObject::invokeMethod(
      this, [this, payload] { call_dropping_exceptions([&] { handlers_.page_load(payload); }); },
      Qt::QueuedConnection);
}

void WebPage::on_loading_changed(const QWebEngineLoadingInfo& info) {
  // Starts come from the navigations this page let go on: the engine also reports a start for a
  // navigation it was told to cancel, and then none for the next one. A stop ends only the load
  // that was announced; the echo of a cancelled navigation ends nothing.
  switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
      return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
      if (!announced_ || *announced_ != info.url()) return;
      break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus:
      break;
  }
  announced_.reset();
  if (!first_load_ended_) {
    first_load_ended_ = true;
    for (const QString& script : std::exchange(waiting_scripts_, {})) runJavaScript(script);
  }
  if (!handlers_.page_load) return;
  PageLoadPayload payload{PageLoadEvent::Finished, url().toString(QUrl::FullyEncoded).toStdString()};
  call_dropping_exceptions([&] { handlers_.page_load(payload); });
}

void WebPage::run_script(const QString& script) {
  if (first_load_ended_)
    runJavaScript(script);
  else
    waiting_scripts_.push_back(script);
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                       const QString& source) {
  qCDebug(qvPageConsole).noquote() << source << ":" << line << ":" << message;
}

}  // namespace shell::qt
