// The start-up benchmark's peer: a bare Qt WebEngine window of the launcher's size on the
// launcher site, with whatever engine flags the environment gives.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1280, 800);
  view.load(QUrl(QStringLiteral("https://launcher.quorvanta.pl/")));
  view.show();
  return app.exec();
}
