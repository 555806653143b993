// The start-up benchmark's peer: a bare Qt WebEngine window of the launcher's size on the
// launcher site, with whatever engine flags the environment gives. With "--persistent" its page
// keeps its data on disk under the launcher's name, as the launcher's does, instead of in the
// engine's default profile.
#include <QApplication>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cstring>

int main(int argc, char** argv) {
  const bool persistent = argc > 1 && std::strcmp(argv[1], "--persistent") == 0;
  if (persistent) QCoreApplication::setApplicationName(QStringLiteral("com.quorvanta.launcher"));
  QApplication app(argc, argv);
  QWebEngineView view;
  if (persistent) {
    auto* profile = new QWebEngineProfile(QStringLiteral("com.quorvanta.launcher"), &app);
    view.setPage(new QWebEnginePage(profile, &view));
  }
  view.resize(1280, 800);
  view.load(QUrl(QStringLiteral("https://launcher.quorvanta.pl/")));
  view.show();
  return app.exec();
}
