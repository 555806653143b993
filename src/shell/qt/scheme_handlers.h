#pragma once
// The asset origin (app://localhost/, app://app.localhost/) and the page bridge (ipc://localhost/).
#include <QWebEngineUrlSchemeHandler>

#include "shell/context.h"

namespace shell::qt {

// Registers both schemes with the engine. Before the QApplication exists, once per process.
void register_schemes();

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const AppContext& context, QObject* parent) : QWebEngineUrlSchemeHandler(parent), context_(context) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  void serve(QWebEngineUrlRequestJob* job);
  const AppContext& context_;
};

// Every request asks the command gate. Nothing is granted and this shell runs no native command,
// so every request fails; the engine offers no way to answer with a status of our choice, so a
// refusal is a denied request (the page's fetch rejects).
class BridgeSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  BridgeSchemeHandler(const AppContext& context, QObject* parent) : QWebEngineUrlSchemeHandler(parent), context_(context) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  void answer(QWebEngineUrlRequestJob* job);
  const AppContext& context_;
};

}  // namespace shell::qt
