/*
 * Tests the thirteen permission catalogues built by utworz_katalogi_uprawnien. It checks their
 * keys and byte order, the counts of permissions and default-set members, and the rule that each
 * permission pairs one command with an "allow-" or "deny-" id. It also checks that default sets
 * name only their own catalogue's permissions, except core, which names other catalogues'
 * defaults, and it checks the exact contents of several catalogues. katalogi() builds the
 * catalogues once and every test shares them, while klucze and domyslne read a map's keys and a
 * catalogue's default members.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "konfiguracja/uprawnienia.h"

namespace quorvanta {
namespace {

const KatalogiUprawnien& katalogi() {
  // A function-local static is built on first use, and C++ makes that initialisation happen
  // exactly once.
  static const KatalogiUprawnien k = utworz_katalogi_uprawnien();
  return k;
}

// Keys come out in the map's iteration order, which the first test expects to be byte order.
std::vector<std::string> klucze(const auto& mapa) {
  std::vector<std::string> wynik;
  for (const auto& [k, v] : mapa) wynik.push_back(k);
  return wynik;
}

const std::vector<std::string>& domyslne(const std::string& klucz) {
  // at() throws for an unknown key, and the default set is dereferenced unchecked; the count test
  // asserts every catalogue has one.
  return katalogi().at(klucz).zestaw_domyslny->skladniki;
}

TEST(KatalogiUprawnien, TrzynascieKatalogowWPorzadkuBajtow) {
  // "core" sorts first as a prefix of the rest, then every "core:" key, then the plugins, because
  // 'c' comes before 'd'.
  EXPECT_EQ(klucze(katalogi()),
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                      "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
                                      "opener", "window-state"}));
}

TEST(KatalogiUprawnien, LiczbyWKazdymKataloguIWSumie) {
  struct Liczby {
    const char* klucz;
    std::size_t uprawnienia, domyslne;
  };
  // The permission column sums to 351 and the default column to 108, which are the totals checked
  // below.
  const Liczby tabela[] = {{"core", 0, 9},          {"core:app", 32, 8},     {"core:event", 8, 4},
                           {"core:image", 10, 5},   {"core:menu", 44, 22},   {"core:path", 16, 8},
                           {"core:resources", 2, 1}, {"core:tray", 24, 12},  {"core:webview", 36, 4},
                           {"core:window", 158, 28}, {"deep-link", 8, 1},    {"opener", 7, 3},
                           {"window-state", 6, 3}};
  std::size_t uprawnienia = 0, skladniki = 0;
  for (const auto& l : tabela) {
    SCOPED_TRACE(l.klucz);
    const auto& k = katalogi().at(l.klucz);
    EXPECT_EQ(k.uprawnienia.size(), l.uprawnienia);
    ASSERT_TRUE(k.zestaw_domyslny.has_value());
    EXPECT_EQ(k.zestaw_domyslny->skladniki.size(), l.domyslne);
  }
  // The totals walk the map itself, so a catalogue missing from the table would still change the
  // sums.
  for (const auto& [klucz, k] : katalogi()) {
    uprawnienia += k.uprawnienia.size();
    skladniki += k.zestaw_domyslny ? k.zestaw_domyslny->skladniki.size() : 0;
  }
  EXPECT_EQ(uprawnienia, 351u);
  EXPECT_EQ(skladniki, 108u);
}

// Turns a command name into its id form, so "shell_version" becomes "shell-version".
std::string z_lacznikami(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

TEST(KatalogiUprawnien, KazdeUprawnieniePozaJednymTrzymaSieRegulyPary) {
  for (const auto& [klucz, k] : katalogi()) {
    SCOPED_TRACE(klucz);
    std::set<std::string> dozwolone, zabronione;
    for (const auto& [id, u] : k.uprawnienia) {
      SCOPED_TRACE(id);
      EXPECT_EQ(u.id_uprawnienia, id);
      // The opener's address permission names no command and is checked on its own later.
      if (klucz == "opener" && id == "allow-default-urls") continue;
      // Each other permission names exactly one command, in either its allowed or its denied list.
      ASSERT_EQ(u.polecenia_dozwolone.size() + u.polecenia_zabronione.size(), 1u);
      if (!u.polecenia_dozwolone.empty()) {
        // The id is the command with "allow-" in front, so "shell_version" must be
        // "allow-shell-version".
        EXPECT_EQ(id, "allow-" + z_lacznikami(u.polecenia_dozwolone[0]));
        // insert() reports false on a repeat, so no two allow permissions in a catalogue name the
        // same command.
        EXPECT_TRUE(dozwolone.insert(u.polecenia_dozwolone[0]).second);
      } else {
        EXPECT_EQ(id, "deny-" + z_lacznikami(u.polecenia_zabronione[0]));
        EXPECT_TRUE(zabronione.insert(u.polecenia_zabronione[0]).second);
      }
      // Allowed command names may use only lowercase ASCII letters and underscores.
      for (const auto& c : u.polecenia_dozwolone) EXPECT_EQ(c.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    }
    // The allowed set equals the denied set, so each command has exactly one allow and one deny
    // permission.
    EXPECT_EQ(dozwolone, zabronione) << "every command has both permissions";
  }
}

TEST(KatalogiUprawnien, BezOpisuPlatformWersjiIZakresuPozaAdresamiOtwierania) {
  for (const auto& [klucz, k] : katalogi()) {
    SCOPED_TRACE(klucz);
    EXPECT_TRUE(k.zestawy_uprawnien.empty());
    EXPECT_FALSE(k.schemat_zakresu_globalnego.has_value());
    EXPECT_EQ(k.zestaw_domyslny->id_zestawu, "default");
    EXPECT_EQ(k.zestaw_domyslny->opis_zestawu, "");
    for (const auto& [id, u] : k.uprawnienia) {
      SCOPED_TRACE(id);
      EXPECT_FALSE(u.opis_uprawnienia.has_value());
      EXPECT_FALSE(u.zakres_zabroniony.has_value());
      EXPECT_FALSE(u.platformy.has_value());
      EXPECT_FALSE(u.wersja_uprawnienia.has_value());
      // Only the opener's "allow-default-urls" carries an allowed scope.
      EXPECT_EQ(u.zakres_dozwolony.has_value(), klucz == "opener" && id == "allow-default-urls");
    }
  }
}

TEST(KatalogiUprawnien, ZestawyDomyslneNazywajaUprawnieniaSwojegoKatalogu) {
  for (const auto& [klucz, k] : katalogi()) {
    SCOPED_TRACE(klucz);
    const auto& s = k.zestaw_domyslny->skladniki;
    // A set built from the members has as many entries as the list only when nothing repeats.
    EXPECT_EQ(std::set<std::string>(s.begin(), s.end()).size(), s.size()) << "no repeats";
    for (const auto& m : s) {
      if (klucz == "core") {
        // Core members must look like "core:X:default" with something before the suffix;
        // "core:path:default" cuts to "core:path", which must be a catalogue key.
        ASSERT_TRUE(m.rfind("core:", 0) == 0 && m.size() > 8 && m.substr(m.size() - 8) == ":default") << m;
        EXPECT_TRUE(katalogi().count(m.substr(0, m.size() - 8))) << m;
      } else {
        // Every other catalogue's default members are its own "allow-" permissions, never deny
        // ones.
        EXPECT_TRUE(k.uprawnienia.count(m)) << m;
        EXPECT_EQ(m.rfind("allow-", 0), 0u) << m;
      }
    }
  }
}

TEST(KatalogiUprawnien, KatalogRdzenia) {
  const auto& core = katalogi().at("core");
  EXPECT_TRUE(core.uprawnienia.empty());
  // The order of core's defaults is checked as stored, not sorted.
  EXPECT_EQ(domyslne("core"),
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(KatalogiUprawnien, ZasobyMajaTylkoPareZamykania) {
  const auto& r = katalogi().at("core:resources");
  ASSERT_EQ(klucze(r.uprawnienia), (std::vector<std::string>{"allow-close", "deny-close"}));
  EXPECT_EQ(r.uprawnienia.at("allow-close").polecenia_dozwolone, std::vector<std::string>{"close"});
  EXPECT_TRUE(r.uprawnienia.at("allow-close").polecenia_zabronione.empty());
  EXPECT_TRUE(r.uprawnienia.at("deny-close").polecenia_dozwolone.empty());
  EXPECT_EQ(r.uprawnienia.at("deny-close").polecenia_zabronione, std::vector<std::string>{"close"});
  EXPECT_EQ(domyslne("core:resources"), std::vector<std::string>{"allow-close"});
}

TEST(KatalogiUprawnien, KatalogAplikacjiZWlasnymPytaniemPowlokiOWersje) {
  const auto& app = katalogi().at("core:app");
  EXPECT_EQ(app.uprawnienia.at("allow-shell-version").polecenia_dozwolone, std::vector<std::string>{"shell_version"});
  EXPECT_EQ(app.uprawnienia.at("deny-shell-version").polecenia_zabronione, std::vector<std::string>{"shell_version"});
  EXPECT_EQ(domyslne("core:app"),
            (std::vector<std::string>{"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                                      "allow-supports-multiple-windows"}));
  // Position is the distance from the start in map order, so these checks pin down the byte
  // ordering: 'e' sorts before 'h', and 'h' before 'u'.
  auto poz = [&](const char* id) { return std::distance(app.uprawnienia.begin(), app.uprawnienia.find(id)); };
  EXPECT_LT(poz("allow-set-dock-visibility"), poz("allow-shell-version"));
  EXPECT_LT(poz("allow-shell-version"), poz("allow-supports-multiple-windows"));
}

TEST(KatalogiUprawnien, TenSamIdentyfikatorWKilkuKatalogachNazywaPolecenieKazdegoZNich) {
  // The same id "allow-new" exists in three catalogues, and in each it names that catalogue's own
  // "new" command.
  for (auto klucz : {"core:image", "core:menu", "core:tray"})
    EXPECT_EQ(katalogi().at(klucz).uprawnienia.at("allow-new").polecenia_dozwolone, std::vector<std::string>{"new"});
}

TEST(KatalogiUprawnien, KatalogOkna) {
  const auto& okno = katalogi().at("core:window");
  const auto& s = domyslne("core:window");
  ASSERT_EQ(s.size(), 28u);
  EXPECT_EQ(s.front(), "allow-get-all-windows");
  EXPECT_EQ(s.back(), "allow-internal-toggle-maximize");
  EXPECT_TRUE(okno.uprawnienia.count("allow-set-size"));
  EXPECT_TRUE(okno.uprawnienia.count("deny-set-size"));
  // The window catalogue holds 37 "allow-set-" permissions, yet none of them is in its default
  // set.
  for (const auto& m : s) EXPECT_NE(m.rfind("allow-set-", 0), 0u) << m;
  std::size_t set_ = 0;
  // Each comparison gives a bool, which adds as 0 or 1.
  for (const auto& [id, u] : okno.uprawnienia) set_ += id.rfind("allow-set-", 0) == 0;
  EXPECT_EQ(set_, 37u);
}

TEST(KatalogiUprawnien, OtwieranieZDomyslnymiAdresami) {
  const auto& o = katalogi().at("opener");
  EXPECT_EQ(klucze(o.uprawnienia),
            (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                      "allow-reveal-item-in-dir", "deny-open-path", "deny-open-url",
                                      "deny-reveal-item-in-dir"}));
  const auto& adresy = o.uprawnienia.at("allow-default-urls");
  EXPECT_TRUE(adresy.polecenia_dozwolone.empty());
  EXPECT_TRUE(adresy.polecenia_zabronione.empty());
  ASSERT_TRUE(adresy.zakres_dozwolony.has_value());
  // Converting the scope to JSON must give these four URL patterns in this order.
  EXPECT_EQ(nlohmann::json(*adresy.zakres_dozwolony).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(domyslne("opener"),
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST(KatalogiUprawnien, ZestawyDomyslneWtyczek) {
  // The deep-link default set allows only reading the current link, even though register and
  // unregister permissions exist.
  EXPECT_EQ(domyslne("deep-link"), std::vector<std::string>{"allow-get-current"});
  EXPECT_EQ(klucze(katalogi().at("deep-link").uprawnienia),
            (std::vector<std::string>{"allow-get-current", "allow-is-registered", "allow-register",
                                      "allow-unregister", "deny-get-current", "deny-is-registered", "deny-register",
                                      "deny-unregister"}));
  EXPECT_EQ(domyslne("window-state"),
            (std::vector<std::string>{"allow-filename", "allow-restore-state", "allow-save-window-state"}));
  EXPECT_EQ(domyslne("core:webview"), (std::vector<std::string>{"allow-get-all-webviews", "allow-webview-position",
                                                                "allow-webview-size",
                                                                "allow-internal-toggle-devtools"}));
}

}  // namespace
}  // namespace quorvanta
