#pragma once
// The page decides: which navigations go on, what becomes of new-window requests, and which load
// events reach the program. The window around it only shows.
#include <functional>
#include <vector>

#include <QWebEnginePage>

#include "shell/window.h"

class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;

namespace shell::qt {

class WebPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  struct Handlers {
    NavigationHandler navigation;
    NewWindowHandler new_window;
    std::function<void(const PageLoadPayload&)> page_load;
  };

  WebPage(QWebEngineProfile* profile, Handlers handlers, QObject* parent);

  // Runs the script in the current document. Until the first page has loaded there is none a
  // script could reach: the engine would run it in the empty document the page then replaces,
  // and it would be lost. Such scripts wait for the first load to end, in order.
  void run_script(const QString& script);
  // Loads the address; asked while a navigation is being decided, right after the decision.
  void go_to(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  // Never a window of the engine's own: new-window requests go to the handler (newWindowRequested).
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  void on_new_window(QWebEngineNewWindowRequest& request);
  void on_loading_changed(const QWebEngineLoadingInfo& info);
  void announce_start(const QUrl& url);

  Handlers handlers_;
  // Main-frame loads started and not yet ended, oldest first: each with its address and those
  // of its redirects.
  std::vector<std::vector<QUrl>> loads_;
  bool deciding_ = false;
  bool first_load_ended_ = false;
  std::vector<QString> waiting_scripts_;
};

// Whether the engine loads the scheme's addresses itself (rather than handing them out).
bool loaded_by_engine(const QString& scheme);

// A URL as the engine gives it, parsed by the program's own parser.
platform::Expected<platform::Url, platform::UrlError> parse_qurl(const QUrl& url);

}  // namespace shell::qt
