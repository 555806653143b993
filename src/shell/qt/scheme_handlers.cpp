#include "shell/qt/scheme_handlers.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/assets.h"
#include "shell/gate.h"

namespace shell::qt {

namespace {

std::string path_and_query(const QUrl& url) {
  std::string out = url.path(QUrl::FullyEncoded).toStdString();
  if (url.hasQuery()) out += "?" + url.query(QUrl::FullyEncoded).toStdString();
  return out;
}

bool local_host(const QUrl& url) {
  QString host = url.host(QUrl::FullyEncoded);
  return host == QLatin1String("localhost") || host == QLatin1String(kAssetHost.data(), kAssetHost.size());
}

}  // namespace

void register_schemes() {
  // A secure origin like any https site; CORS so that its pages can fetch their own files.
  for (std::string_view name : {kAssetScheme, kBridgeScheme}) {
    QWebEngineUrlScheme scheme(QByteArray(name.data(), static_cast<qsizetype>(name.size())));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  try {
    serve(job);
  } catch (...) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
  }
}

void AssetSchemeHandler::serve(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!local_host(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto asset = resolve_asset_request(context_, path_and_query(url));
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The buffer belongs to the job, which the engine keeps until the reply has been read.
  auto* buffer = new QBuffer(job);
  buffer->setData(reinterpret_cast<const char*>(asset->bytes.data()), static_cast<qsizetype>(asset->bytes.size()));
  job->reply(QByteArray::fromStdString(asset->content_type), buffer);
}

void BridgeSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  try {
    answer(job);
  } catch (...) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
  }
}

void BridgeSchemeHandler::answer(QWebEngineUrlRequestJob* job) {
  const QUrl initiator = job->initiator();
  CommandCaller caller;
  // The engine does not tell which page asked, so the caller has no window: a grant for a window
  // never matches here.
  caller.origin = initiator.isValid() && !initiator.isEmpty() ? initiator.toString(QUrl::FullyEncoded).toStdString()
                                                               : std::string("null");
  const QUrl url = job->requestUrl();
  if (!local_host(url) || decide_command(context_, path_and_query(url), caller) == GateDecision::Refused) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Allowed, but no native command is served by this shell.
  job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

}  // namespace shell::qt
