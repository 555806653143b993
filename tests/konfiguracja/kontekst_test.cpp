/*
 * Tests the application context built from the embedded pages. It is checked for the expected
 * program identity, build-time settings, package information and thirteen permission catalogues,
 * and its command gate must refuse every page command because nothing is allowed. One context is
 * built per suite and shared read-only through k() by the TEST_F cases, while the gate test and
 * the thread test build their own. The context is also checked through its shell::AppContext base,
 * including when it is built on a thread with a dedicated stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "konfiguracja/ikona.h"
#include "konfiguracja/kontekst.h"
#include "konfiguracja/stale.h"
#include "platform/thread.h"

namespace quorvanta {
namespace {

// The suite owns a single heap context and hands it out only as a const reference, so no case can
// alter what a later case sees.
class Kontekst : public ::testing::Test {
 protected:
  // TearDownTestSuite deletes the context and nulls the pointer, so k() is valid only between
  // these two hooks.
  static void SetUpTestSuite() { kontekst_ = new KontekstAplikacji(utworz_kontekst(osadzone_strony())); }
  static void TearDownTestSuite() {
    delete kontekst_;
    kontekst_ = nullptr;
  }
  static const KontekstAplikacji& k() { return *kontekst_; }

 private:
  static KontekstAplikacji* kontekst_;
};
KontekstAplikacji* Kontekst::kontekst_ = nullptr;

TEST_F(Kontekst, TozsamoscProgramu) {
  const auto& c = k().konfiguracja;
  EXPECT_EQ(c.nazwa_produktu, "Quorvanta Launcher");
  EXPECT_EQ(c.nazwa_pliku_programu, "Quorvanta Launcher");
  EXPECT_EQ(c.wersja_programu, "1.0.3");
  EXPECT_EQ(c.identyfikator, "com.quorvanta.launcher");
  // Binding to the shell base checks that its accessors report the same values as the
  // configuration fields.
  const shell::AppContext& a = k();
  EXPECT_EQ(a.identifier(), "com.quorvanta.launcher");
  EXPECT_EQ(a.product_name(), "Quorvanta Launcher");
}

// There is exactly one plugin entry, and its JSON must dump byte for byte as written, with the
// scheme list holding one name.
TEST_F(Kontekst, WpisLinkowToJedyneUstawienieWtyczekZJednymSchematem) {
  ASSERT_EQ(k().konfiguracja.wtyczki.size(), 1u);
  const nlohmann::json* wpis = k().plugin_config("deep-link");
  ASSERT_NE(wpis, nullptr);
  EXPECT_EQ(wpis->dump(), R"({"desktop":{"schemes":["quorvanta-launcher"]}})");
  EXPECT_EQ((*wpis)["desktop"]["schemes"], nlohmann::json::array({"quorvanta-launcher"}));
  // Lookup is by exact name: a trailing space, different case, an empty name or another plugin's
  // name all give nullptr.
  for (auto inna : {"single-instance", "opener", "window-state", "deep-link ", "Deep-Link", ""})
    EXPECT_EQ(k().plugin_config(inna), nullptr) << inna;
}

TEST_F(Kontekst, UstawieniaZCzasuBudowania) {
  const auto& c = k().konfiguracja;
  // Paths compare by component, so this must be exactly the relative "../dist".
  EXPECT_EQ(c.katalog_stron, std::filesystem::path("../dist"));
  EXPECT_EQ(c.ikony, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(c.okna.empty());
  EXPECT_TRUE(c.zdolnosci.empty());
  EXPECT_FALSE(c.polityka_tresci.has_value());
  EXPECT_FALSE(c.staly_folder_widoku.has_value());
  const auto& p = c.pakowanie;
  EXPECT_EQ(p.wydanie_pakietu, "1");
  EXPECT_EQ(p.minimalna_wersja_macos, "10.13");
  EXPECT_EQ(p.minimalna_wersja_ios, "15.0");
  EXPECT_EQ(p.okno_obrazu_dysku.szerokosc, 660u);
  EXPECT_EQ(p.okno_obrazu_dysku.wysokosc, 400u);
  EXPECT_EQ(p.polozenie_programu.x, 180u);
  EXPECT_EQ(p.polozenie_programu.y, 170u);
  EXPECT_EQ(p.polozenie_folderu_aplikacji.x, 480u);
  EXPECT_EQ(p.polozenie_folderu_aplikacji.y, 170u);
  EXPECT_EQ(p.minimalny_poziom_sdk_androida, 24u);
}

TEST_F(Kontekst, InformacjeOPakiecieZPrzeczytanaWersja) {
  const auto& i = k().informacje_pakietu;
  EXPECT_EQ(i.nazwa, "Quorvanta Launcher");
  EXPECT_EQ(i.wersja_programu.major, 1u);
  EXPECT_EQ(i.wersja_programu.minor, 0u);
  EXPECT_EQ(i.wersja_programu.patch, 3u);
  EXPECT_TRUE(i.wersja_programu.pre.empty());
  EXPECT_TRUE(i.wersja_programu.build.empty());
  EXPECT_EQ(i.autorzy, "Quorvanta");
  // The description and package name are compared with the shared constants rather than with
  // literals, so the two stay in step.
  EXPECT_EQ(i.opis, NAZWA_PRODUKTU);
  EXPECT_EQ(i.nazwa_pakietu, SCHEMAT_LINKOW);
}

TEST_F(Kontekst, NicNieJestDozwoloneINicWiecejNieJestUstawione) {
  EXPECT_TRUE(k().dozwolone_polecenia.empty());
  EXPECT_TRUE(k().zabronione_polecenia.empty());
  EXPECT_TRUE(k().zakresy_polecen.wpisy.empty());
  EXPECT_TRUE(k().zakresy_polecen.rozwiazane.empty());
  EXPECT_TRUE(k().zakresy_globalne.wpisy.empty());
  EXPECT_TRUE(k().zakresy_globalne.rozwiazane.empty());
  EXPECT_FALSE(k().ikona_aplikacji.has_value());
  EXPECT_FALSE(k().skrypty_wtyczek.has_value());
  // Thirteen catalogues are loaded even though no command is allowed; the permission tests list
  // them by key.
  EXPECT_EQ(k().katalogi_uprawnien.size(), 13u);
}

// Every command of every catalogue, as the shell names a page's call of it.
std::vector<std::string> wszystkie_polecenia(const KatalogiUprawnien& katalogi) {
  std::vector<std::string> wynik;
  for (const auto& [klucz, katalog] : katalogi) {
    // A key starting with "core" is used as it stands and any other key gets "plugin:", so
    // "core:app" with "version" gives "core:app|version" and "opener" with "open_url" gives
    // "plugin:opener|open_url".
    const std::string przedrostek = klucz.rfind("core", 0) == 0 ? klucz : "plugin:" + klucz;
    for (const auto& [id, u] : katalog.uprawnienia)
      for (const auto& c : u.polecenia_dozwolone) wynik.push_back(przedrostek + "|" + c);
  }
  return wynik;
}

TEST_F(Kontekst, KazdePolecenieStronyJestOdrzucane) {
  const shell::CommandCaller wywolujacy[] = {{"main", "app://localhost"},
                                             {"main", "https://launcher.quorvanta.pl"},
                                             {"", "null"}};
  auto polecenia = wszystkie_polecenia(k().katalogi_uprawnien);
  // The permission tests show that each permission except one names a single command and that
  // every command has an allow and a deny entry, so the 350 such permissions give 175 commands.
  ASSERT_EQ(polecenia.size(), 175u);
  // From a default set ("core:app|version", "plugin:opener|open_url") and from none.
  polecenia.push_back("plugin:opener|open_path");
  polecenia.push_back("core:window|start_dragging");
  // A plugin that has no catalogue at all must be refused too.
  polecenia.push_back("plugin:unknown|anything");
  // Each command is tried from the app origin, from the launcher site and from an unnamed window
  // with origin "null".
  for (const auto& w : wywolujacy)
    for (const auto& p : polecenia) EXPECT_FALSE(k().command_allowed(p, w)) << p << " from " << w.origin;
}

// What the URL-scheme handler's entry shows: the icon resource's images from 32 px up, as stored.
TEST_F(Kontekst, IkonyMotywuToObrazyZasobuIkonyOdTrzydziestuDwoch) {
  const auto obrazy = k().theme_icons();
  std::vector<std::uint32_t> rozmiary;
  for (const auto& o : obrazy) {
    rozmiary.push_back(o.size);
    // Each image's bytes must appear as one unbroken run inside the program icon resource, which
    // shows the PNG is stored unchanged.
    const auto w = std::search(ikona_programu().begin(), ikona_programu().end(), o.png.begin(), o.png.end());
    EXPECT_NE(w, ikona_programu().end()) << o.size;
    // At least 24 bytes are required before the PNG signature is read; bytes 1 to 3 of that
    // signature spell "PNG".
    ASSERT_GE(o.png.size(), 24u);
    EXPECT_EQ(std::string(o.png.begin() + 1, o.png.begin() + 4), "PNG");
  }
  // Sizes come in the order theme_icons returns them, and any image smaller than 32 px is left
  // out.
  EXPECT_EQ(rozmiary, (std::vector<std::uint32_t>{32, 48, 64, 256}));
}

// An allow entry matches only its exact command and a caller whose window label and origin it
// names. Changing the command, the origin or the label refuses the call, and a matching deny entry
// overrides the allow.
TEST(KontekstBramy, ZezwolenieNazywajaceWolajacegoPozwalaAZakazWygrywa) {
  KontekstAplikacji k;
  const shell::CommandCaller strona{"main", "app://localhost"};
  k.dozwolone_polecenia["core:app|version"].push_back({{"main"}, {}, {"app://localhost"}});
  EXPECT_TRUE(k.command_allowed("core:app|version", strona));
  EXPECT_FALSE(k.command_allowed("core:app|name", strona));
  EXPECT_FALSE(k.command_allowed("core:app|version", {"main", "https://launcher.quorvanta.pl"}));
  EXPECT_FALSE(k.command_allowed("core:app|version", {"other", "app://localhost"}));
  k.zabronione_polecenia["core:app|version"].push_back({{}, {"main"}, {"app://localhost"}});
  EXPECT_FALSE(k.command_allowed("core:app|version", strona));
}

TEST_F(Kontekst, PodajeOsadzonePlikiIMaIkoneProgramu) {
  ASSERT_NE(k().osadzone_strony, nullptr);
  // Every path the embedded store lists must also be served by asset(), while an unknown path
  // gives no value.
  for (auto sciezka : k().osadzone_strony->lista_plikow()) EXPECT_TRUE(k().asset(sciezka).has_value()) << sciezka;
  EXPECT_FALSE(k().asset("/nowhere").has_value());
  const auto& ikona = k().default_window_icon();
  ASSERT_TRUE(ikona.has_value());
  EXPECT_EQ(ikona->width, 32u);
  EXPECT_EQ(ikona->height, 32u);
  // The default icon is 32 by 32 RGBA, so 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(ikona->rgba.size(), 32u * 32u * 4u);
}

// The stack the calling thread runs on, as the system reserved it.
std::size_t stos_tego_watku() {
  pthread_attr_t atrybuty;
  // pthread_getattr_np is a GNU extension; on failure this returns 0, which can never equal the
  // expected stack size.
  if (::pthread_getattr_np(::pthread_self(), &atrybuty) != 0) return 0;
  std::size_t rozmiar = 0;
  ::pthread_attr_getstacksize(&atrybuty, &rozmiar);
  ::pthread_attr_destroy(&atrybuty);
  return rozmiar;
}

TEST(WatekKontekstu, BudujeKontekstNaWatkuZWlasnymStosem) {
  // The context thread's stack is fixed at 8 MiB, which is 8388608 bytes.
  EXPECT_EQ(STOS_WATKU_KONTEKSTU, 8u * 1024 * 1024);
  std::size_t stos = 0;
  auto watek = platform::spawn_thread<KontekstAplikacji>(
      STOS_WATKU_KONTEKSTU, "kontekst", [&stos, strony = osadzone_strony()] {
        stos = stos_tego_watku();
        return watek_kontekstu(strony);
      });
  ASSERT_TRUE(watek.has_value()) << watek.error().text;
  // join() returns the built context and ends the thread, so the read of stos below happens after
  // the write.
  auto kontekst = std::make_unique<KontekstAplikacji>(watek->join());
  EXPECT_EQ(stos, STOS_WATKU_KONTEKSTU);
  // Moving into a unique_ptr of the base checks that the shell can own the context and use it
  // through that interface alone.
  std::unique_ptr<shell::AppContext> dla_powloki = std::move(kontekst);
  EXPECT_EQ(dla_powloki->identifier(), "com.quorvanta.launcher");
  EXPECT_TRUE(dla_powloki->asset("/index.html").has_value());
  EXPECT_TRUE(dla_powloki->default_window_icon().has_value());
}

}  // namespace
}  // namespace quorvanta
