#pragma once
// The Qt 6 WebEngine backend: one QApplication, one persistent web profile, windows with a web
// view each. The header names no Qt type's definition, so that the default entry includes it
// without Qt's headers.
#include <memory>
#include <string>
#include <vector>

#include "shell/backend.h"

class QApplication;
class QObject;
class QWebEngineProfile;

namespace shell::qt {

class AssetSchemeHandler;
class BridgeSchemeHandler;
class MainQueue;
class QtWindow;

class QtBackend final : public Backend {
 public:
  explicit QtBackend(std::string failure_message = "start-up");
  ~QtBackend() override;

  platform::Expected<void> init(const AppHandle& app) override;
  platform::Expected<std::shared_ptr<Window>> create_window(const AppHandle& app, WindowConfig config) override;
  int run_loop(std::function<void()> on_started) override;
  bool post(std::function<void()> fn) override;
  void quit(int code) override;
  bool on_main_thread() const override;
  std::shared_ptr<void> watch_fd(int fd, std::function<void()> on_readable) override;
  std::vector<ScreenArea> screens() const override;
  void shutdown() override;
  std::string request_activation_token() override;
  void set_activation_token(std::string token) override;

  // The toolkit has lost its display and is ending the process: the end goes without it.
  void display_lost() { display_lost_ = true; }

 private:
  void window_closing(const std::shared_ptr<QtWindow>& window);
  QWebEngineProfile* profile(const AppContext& context);

  // QApplication keeps references to these two.
  std::string failure_message_;
  int argc_ = 0;
  std::vector<std::string> args_;
  std::vector<char*> argv_;

  std::weak_ptr<detail::AppCore> core_;
  std::unique_ptr<QApplication> qapp_;
  std::unique_ptr<QObject> receiver_;
  std::shared_ptr<MainQueue> queue_;
  QWebEngineProfile* profile_ = nullptr;
  int open_windows_ = 0;
  bool display_lost_ = false;
  std::unique_ptr<class ForeignDestroyFilter> destroy_filter_;
};

}  // namespace shell::qt
