#include "shell/qt/web_page.h"

#include <algorithm>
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
  // A redirect (the engine counts a script's navigation during a load as one) goes on with the
  // load it redirects; refused, it ends that load under its own address.
  const bool redirect = type == NavigationTypeRedirect && !loads_.empty();
  if (redirect) loads_.back().push_back(url);
  if (!allowed || external) return false;
  if (!redirect) loads_.push_back({url});
  announce_start(url);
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
  if (!handlers_.page_load) return;
  // Before the engine hears the answer: from here on, the leaving document is not ready for
  // anything. What the handler asks of the page meanwhile waits for the decision to be made.
  PageLoadPayload payload{PageLoadEvent::Started, url.toString(QUrl::FullyEncoded).toStdString()};
  deciding_ = true;
  call_dropping_exceptions([&] { handlers_.page_load(payload); });
  deciding_ = false;
}

void WebPage::on_loading_changed(const QWebEngineLoadingInfo& info) {
  // The engine reports one start and one end for a run of loads that follow each other (a load
  // and its redirects, a navigation that replaces one not yet ended), and a start and a stop for
  // a navigation it was told to cancel. A report ends the load that its address belongs to, and
  // every older one; an end that names none of them is the echo of a cancelled navigation, or
  // the end of a load this page was never asked about (then it ends one only when none is open).
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
  auto owner = std::find_if(loads_.rbegin(), loads_.rend(), [&](const std::vector<QUrl>& load) {
    return std::find(load.begin(), load.end(), info.url()) != load.end();
  });
  if (owner != loads_.rend())
    loads_.erase(loads_.begin(), owner.base());
  else if (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus || !loads_.empty())
    return;
  if (!loads_.empty()) return;  // a newer load goes on
  if (!first_load_ended_) {
    first_load_ended_ = true;
    for (const QString& script : std::exchange(waiting_scripts_, {})) runJavaScript(script);
  }
  if (!handlers_.page_load) return;
  PageLoadPayload payload{PageLoadEvent::Finished, url().toString(QUrl::FullyEncoded).toStdString()};
  call_dropping_exceptions([&] { handlers_.page_load(payload); });
}

void WebPage::go_to(const QUrl& url) {
  if (deciding_)
    QMetaObject::invokeMethod(this, [this, url] { load(url); }, Qt::QueuedConnection);
  else
    load(url);
}

void WebPage::run_script(const QString& script) {
  if (deciding_)
    QMetaObject::invokeMethod(this, [this, script] { run_script(script); }, Qt::QueuedConnection);
  else if (first_load_ended_)
    runJavaScript(script);
  else
    waiting_scripts_.push_back(script);
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                       const QString& source) {
  qCDebug(qvPageConsole).noquote() << source << ":" << line << ":" << message;
}

}  // namespace shell::qt
