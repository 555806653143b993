#include "shell/qt/web_page.h"

#include <QLoggingCategory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>

#include "shell/qt/main_queue.h"

// Page console output stays off the standard error stream, which carries the program's own
// reports; QT_LOGGING_RULES="quorvanta.page.debug=true" shows it.
Q_LOGGING_CATEGORY(qvPageConsole, "quorvanta.page", QtWarningMsg)

namespace shell::qt {

platform::Expected<platform::Url, platform::UrlError> parse_qurl(const QUrl& url) {
  return platform::parse_url(url.toString(QUrl::FullyEncoded).toStdString());
}

WebPage::WebPage(QWebEngineProfile* profile, Handlers handlers, QObject* parent)
    : QWebEnginePage(profile, parent), handlers_(std::move(handlers)) {
  connect(this, &QWebEnginePage::newWindowRequested, this, &WebPage::on_new_window);
  connect(this, &QWebEnginePage::loadingChanged, this, &WebPage::on_loading_changed);
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // Frames (the games) are not held to the policy.
  if (!is_main_frame || !handlers_.navigation) return true;
  auto parsed = parse_qurl(url);
  if (!parsed) return false;
  bool allowed = false;
  call_dropping_exceptions([&] { allowed = handlers_.navigation(*parsed); });
  return allowed;
}

void WebPage::on_new_window(QWebEngineNewWindowRequest& request) {
  // The request is never opened in a page: no window appears, whatever the handler says.
  if (!handlers_.new_window) return;
  auto parsed = parse_qurl(request.requestedUrl());
  if (!parsed) return;
  call_dropping_exceptions([&] { (void)handlers_.new_window(*parsed, NewWindowFeatures{}); });
}

void WebPage::on_loading_changed(const QWebEngineLoadingInfo& info) {
  if (!handlers_.page_load) return;
  PageLoadPayload payload;
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
    payload = {PageLoadEvent::Started, info.url().toString(QUrl::FullyEncoded).toStdString()};
  } else {
    payload = {PageLoadEvent::Finished, url().toString(QUrl::FullyEncoded).toStdString()};
  }
  call_dropping_exceptions([&] { handlers_.page_load(payload); });
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                       const QString& source) {
  qCDebug(qvPageConsole).noquote() << source << ":" << line << ":" << message;
}

}  // namespace shell::qt
