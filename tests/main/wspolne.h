#pragma once
// A fake application for the launcher shell's tests: fake deep-link and opener states that keep a
// journal, and window "main" built by the real setup step.
#include <cctype>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/glowne_okno.h"
#include "main/okno.h"
#include "main/przekazanie.h"
#include "shell/plugins/plugins.h"
#include "shell/testing/fake_backend.h"

namespace quorvanta::testy {

inline const std::string KOD_A(64, 'a');
inline const std::string KOD_B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string ADRES_LAUNCHERA = "https://launcher.quorvanta.pl/";

inline std::string link_logowania(const std::string& kod) { return "quorvanta-launcher://zaloguj?kod=" + kod; }

// What happened, in order, across the fakes and the update task (which runs on the worker).
class Dziennik {
 public:
  void dopisz(std::string wpis) {
    std::lock_guard blokada(mutex_);
    wpisy_.push_back(std::move(wpis));
  }
  std::vector<std::string> wpisy() const {
    std::lock_guard blokada(mutex_);
    return wpisy_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> wpisy_;
};

using StartoweLinki = platform::Expected<std::optional<std::vector<platform::Url>>>;

class FakeDeepLink : public shell::DeepLink {
 public:
  explicit FakeDeepLink(std::shared_ptr<Dziennik> dziennik) : dziennik_(std::move(dziennik)) {}

  const std::vector<std::string>& schemes() const override { return schematy; }
  platform::Expected<void> register_url_scheme(std::string_view schemat) override {
    dziennik_->dopisz("rejestracja:" + std::string(schemat));
    if (schemat == nieudany_schemat) return platform::fail("rejestracja nieudana");
    return {};
  }
  platform::Expected<std::optional<std::vector<platform::Url>>> current_deep_link_urls() const override {
    dziennik_->dopisz("startowe");
    if (przy_pytaniu) przy_pytaniu();
    return startowe;
  }
  void handle_deep_link_args(const std::vector<std::string>&) override {}

  std::vector<std::string> schematy{"quorvanta-launcher"};
  std::string nieudany_schemat;
  StartoweLinki startowe = std::optional<std::vector<platform::Url>>();
  std::function<void()> przy_pytaniu;

 private:
  std::shared_ptr<Dziennik> dziennik_;
};

class FakeOpener : public shell::Opener {
 public:
  platform::Expected<void> open_externally(std::string_view adres) override {
    otwarte.emplace_back(adres);
    if (zawodzi) return platform::fail("brak programu");
    return {};
  }
  std::vector<std::string> otwarte;
  bool zawodzi = false;
};

inline platform::Url url(const std::string& tekst) {
  auto wynik = platform::parse_url(tekst);
  if (!wynik) throw std::runtime_error("test URL does not parse: " + tekst);
  return std::move(*wynik);
}

// A JSON array of the texts, as the deep-link plug-in announces links (no text needs escaping).
inline std::string lista_json(const std::vector<std::string>& adresy) {
  std::string json = "[";
  for (std::size_t i = 0; i < adresy.size(); ++i) json += (i ? ",\"" : "\"") + adresy[i] + "\"";
  return json + "]";
}

class Srodowisko {
 public:
  Srodowisko() : zbudowana(zbuduj()), app(zbudowana.app), backend(zbudowana.backend) {
    app.manage_shared_state<shell::DeepLink>(linki);
    app.manage_shared_state<shell::Opener>(opener);
  }
  Srodowisko(const Srodowisko&) = delete;
  Srodowisko& operator=(const Srodowisko&) = delete;

  // The setup step with a task that only writes to the journal.
  platform::Expected<void> przygotuj() {
    return quorvanta::przygotuj(app, [d = dziennik](shell::AppHandle) { d->dopisz("zadanie"); });
  }

  // Waits until every task spawned so far has run: the worker takes them one after another.
  void poczekaj_na_zadania() {
    std::promise<void> koniec;
    app.spawn_task([&koniec] { koniec.set_value(); });
    koniec.get_future().wait();
  }

  shell::testing::FakeWindow& okno() { return *backend->windows.at(0); }
  Przekazanie& stan() { return app.get_state<Przekazanie>(); }

  // Window "main" on a finished load of the address.
  void zaladuj(const std::string& adres) {
    okno().simulate_page_load(shell::PageLoadEvent::Started, adres);
    okno().simulate_page_load(shell::PageLoadEvent::Finished, adres);
  }

  void nadaj_linki(const std::string& json) { app.emit_event(shell::kNewUrlEvent, json); }

  std::shared_ptr<Dziennik> dziennik = std::make_shared<Dziennik>();
  std::shared_ptr<FakeDeepLink> linki = std::make_shared<FakeDeepLink>(dziennik);
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  // Owns the application: when it goes, it drops the windows, listeners and states whose handle
  // copies would otherwise keep the application alive.
  shell::testing::FakeApp zbudowana;
  shell::AppHandle app;
  shell::testing::FakeBackend* backend = nullptr;

 private:
  static shell::testing::FakeApp zbuduj() {
    shell::AppBuilder budowniczy;
    budowniczy.manage_state(Przekazanie{});
    return shell::testing::build_fake_app(std::move(budowniczy));
  }
};

// A test name from a case's text: letters and digits kept, the rest "_", the index in front so
// that names stay unique.
inline std::string nazwa_testu(std::size_t indeks, std::string_view tekst) {
  std::string nazwa = std::to_string(indeks) + "_";
  for (unsigned char z : tekst) nazwa += std::isalnum(z) ? static_cast<char>(z) : '_';
  return nazwa;
}

// How many times window "main" was brought forward (each time ends with a focus request).
inline int ile_razy_na_wierzch(const shell::testing::FakeWindow& okno) {
  int ile = 0;
  for (const auto& wywolanie : okno.calls()) ile += wywolanie == "focus";
  return ile;
}

}  // namespace quorvanta::testy
