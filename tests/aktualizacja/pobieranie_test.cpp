// The update check against a loopback server: the manifest request, the record's checks, the
// download with its size and digest, the ".new" file and the version shown on the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "aktualizacja/adres.h"
#include "aktualizacja/pobieranie.h"
#include "aktualizacja/wczesny_manifest.h"
#include "folder_testowy.h"
#include "konfiguracja/stale.h"
#include "podpisywanie.h"
#include "serwer_testowy.h"
#include "shell/testing/fake_backend.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testy::Odpowiedz;
using testy::podpisane_wydanie;

// Deterministic content where byte i is (i*131+7) mod 251: bytes 0, 1 and 2 are 7, 138 and 18, so
// a cut or a changed byte alters the digest.
std::string plik_o_rozmiarze(std::size_t n) {
  std::string t(n, '\0');
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>((i * 131 + 7) % 251);
  return t;
}

// Flips the lowest bit of the middle byte and keeps the length, so only the digest tells the copy
// apart; for 4096 bytes it changes index 2048. Expects a non-empty string.
std::string zmien_bajt(std::string t) {
  t[t.size() / 2] ^= 1;
  return t;
}

// The two places where a download waits for its checks; every check that reaches the download
// runs on both.
const MiejscePobrania MIEJSCA[] = {MiejscePobrania::PlikBezNazwy, MiejscePobrania::Pamiec};

// Gives the parameter suffix used in test names, such as _Pamiec.
std::string nazwa_miejsca(MiejscePobrania miejsce) {
  return miejsce == MiejscePobrania::PlikBezNazwy ? "PlikBezNazwy" : "Pamiec";
}

// Fixture for the whole check: a local server, a scratch folder with a program file holding known
// old contents, a window that records scripts, and the manifest address aimed at the server
// through the environment variable. Subclasses choose where the download waits.
class SprawdzanieWMiejscu : public ::testing::Test {
 protected:
  virtual MiejscePobrania miejsce() const = 0;

  // The server must start first, since its address, with the port it got, is what the environment
  // variable is set to.
  void SetUp() override {
    ASSERT_TRUE(serwer_.start());
    folder_ = testy::nowy_folder();
    program_ = folder_ / "quorvanta-launcher";
    testy::zapisz(program_, "stary program");
    setenv("QUORVANTA_AKTUALIZACJA_URL", serwer_.adres("/pobierz/aktualizacja.json").c_str(), 1);
    shell::WindowConfig konfiguracja;
    konfiguracja.label = "main";
    okno_ = std::make_shared<shell::testing::FakeWindow>(konfiguracja);
  }
  // Unsetting the variable keeps a later test from reaching this test's closed server.
  void TearDown() override {
    unsetenv("QUORVANTA_AKTUALIZACJA_URL");
    fs::remove_all(folder_);
  }

  // Serves the record's manifest at the address the check reads.
  void publikuj(const Wydanie& w) {
    serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc(testy::manifest_json(w), "application/json"));
  }
  // A signed record for the file at /pobierz/plik.bin, served as it is.
  Wydanie publikuj_plik(const std::string& plik, std::string wersja = "1.0.4") {
    // The record's url is the relative "plik.bin", and the file is served beside the manifest
    // under /pobierz/, where the check asks for it.
    auto w = podpisane_wydanie(std::move(wersja), "plik.bin", plik);
    publikuj(w);
    serwer_.ustaw("/pobierz/plik.bin", Odpowiedz::tresc(plik));
    return w;
  }
  // The same for a file that arrives in two pieces, the first of the given size, 300 ms apart:
  // time for a test to look at the folder, or change it, while the release is arriving.
  void publikuj_plik_w_dwoch_kawalkach(const std::string& plik, std::size_t pierwszy) {
    publikuj(podpisane_wydanie("1.0.4", "plik.bin", plik));
    Odpowiedz o;
    o.kawalki = {plik.substr(0, pierwszy), plik.substr(pierwszy)};
    o.przerwa = 300ms;
    serwer_.ustaw("/pobierz/plik.bin", o);
  }

  // The path callback reads program_ when the check calls it, so a test may change program_ before
  // checking, as FolderBezZapisuDlaNowegoPliku does.
  WynikSprawdzenia sprawdz(const std::shared_ptr<shell::Window>& okno) {
    return sprawdz_i_pobierz(okno, [this] { return std::optional<fs::path>(program_); }, miejsce());
  }
  WynikSprawdzenia sprawdz() { return sprawdz(okno_); }

  // The failure text, or a description of what came instead.
  static std::string tekst_bledu(const WynikSprawdzenia& w) {
    // An outer value means no failure; an inner value means a release was downloaded.
    if (w.has_value()) return w->has_value() ? "(a download)" : "(no update)";
    return w.error().tekst();
  }
  // The failure's kind; none for a download or no update.
  static std::optional<RodzajNiepowodzenia> rodzaj_bledu(const WynikSprawdzenia& w) {
    if (w.has_value()) return std::nullopt;
    return w.error().rodzaj;
  }

  // Paths in the order the server received them.
  std::vector<std::string> sciezki_zapytan() const {
    std::vector<std::string> s;
    for (const auto& z : serwer_.zapytania()) s.push_back(z.sciezka);
    return s;
  }

  // The downloaded release goes beside the program, under its name plus ".new".
  fs::path nowy() const { return folder_ / "quorvanta-launcher.new"; }

  // Sorted so comparisons do not depend on directory order.
  std::vector<std::string> nazwy_w_folderze() const {
    std::vector<std::string> nazwy;
    for (const auto& wpis : fs::directory_iterator(folder_)) nazwy.push_back(wpis.path().filename().string());
    std::sort(nazwy.begin(), nazwy.end());
    return nazwy;
  }

  // The check, while a thread lists the folder every millisecond: the names it saw, other than
  // the program's, for which dozwolony gave false.
  WynikSprawdzenia sprawdz_patrzac(const std::function<bool(const std::string& nazwa, const struct stat& st)>& dozwolony,
                                   std::vector<std::string>& widziane) {
    // The observer polls until the check on this thread returns; joining before return means
    // widziane is no longer written when the caller reads it.
    std::atomic<bool> koniec{false};
    std::thread obserwator([&] {
      while (!koniec) {
        for (const auto& wpis : fs::directory_iterator(folder_)) {
          const auto nazwa = wpis.path().filename().string();
          if (nazwa == "quorvanta-launcher") continue;
          struct stat st {};  // all zero for a name gone before it could be looked at
          (void)::lstat(wpis.path().c_str(), &st);
          if (!dozwolony(nazwa, st)) widziane.push_back(nazwa);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    auto wynik = sprawdz();
    koniec = true;
    obserwator.join();
    return wynik;
  }

  testy::SerwerTestowy serwer_;
  fs::path folder_, program_;
  std::shared_ptr<shell::testing::FakeWindow> okno_;
};

// Runs every test once for each download place listed in MIEJSCA.
class AktualizacjaSprawdzanie : public SprawdzanieWMiejscu, public ::testing::WithParamInterface<MiejscePobrania> {
 protected:
  MiejscePobrania miejsce() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Miejsce, AktualizacjaSprawdzanie, ::testing::ValuesIn(MIEJSCA),
                         [](const auto& info) { return nazwa_miejsca(info.param); });

// Checks that end before a sink is chosen: one run is enough, on the default route.
class AktualizacjaPrzedPobraniem : public SprawdzanieWMiejscu {
 protected:
  MiejscePobrania miejsce() const override { return MiejscePobrania::PlikBezNazwy; }
};

// The texts printed for each kind, as the check's own and the underlying errors' texts.
TEST(AktualizacjaTekstNiepowodzenia, KazdyRodzaj) {
  using R = RodzajNiepowodzenia;
  // Each kind's text, with szczegol either placed inside the sentence (the size for
  // BrakPamieciNaPlik) or used as the whole text for kinds that pass on an underlying error; kinds
  // with a fixed sentence get an empty szczegol.
  const struct {
    R rodzaj;
    std::string_view szczegol, tekst;
  } przypadki[] = {
      {R::ZlyPodpisManifestu, "", "zły podpis manifestu"},
      {R::NiedozwolonyAdresAlboRozmiar, "", "niedozwolony adres albo rozmiar"},
      {R::BrakSciezkiProgramu, "", "brak ścieżki programu"},
      {R::BrakPamieciNaPlik, "4096", "brak pamięci na plik o rozmiarze 4096 bajtów"},
      {R::PlikWiekszyNizWManifescie, "", "plik większy niż w manifeście"},
      {R::PlikNieZgadzaSie, "", "plik nie zgadza się z podpisanym manifestem"},
      {R::BladHttp, "error sending request", "error sending request"},
      {R::BladAdresu, "port number out of range", "port number out of range"},
      {R::BladWydania, "missing field `url`", "missing field `url`"},
      {R::BladSystemu, "File too large (os error 27)", "File too large (os error 27)"},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.tekst);
    EXPECT_EQ(tekst_niepowodzenia(p.rodzaj, p.szczegol), p.tekst);
  }
}

// The version contains a hyphen, which the page script drops: "1.0.4-beta.2" is shown as
// 1.0.4beta.2 while the result keeps it whole. The old program file is left as it was.
TEST_P(AktualizacjaSprawdzanie, PodpisanePobranieTrafiaDoNowegoPliku) {
  const std::string plik = plik_o_rozmiarze(100000);
  publikuj_plik(plik, "1.0.4-beta.2");

  auto wynik = sprawdz();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  ASSERT_TRUE(wynik->has_value());
  EXPECT_EQ((*wynik)->wersja, "1.0.4-beta.2");
  EXPECT_EQ((*wynik)->plik, nowy());
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
  EXPECT_EQ(testy::odczytaj(program_), "stary program");
  EXPECT_EQ(okno_->scripts(),
            std::vector<std::string>{"window.pobieranieWersji && window.pobieranieWersji('1.0.4beta.2')"});

  // Exactly two requests, manifest then file, both GET with the program's user agent; only the
  // manifest request asks for no-cache.
  auto zapytania = serwer_.zapytania();
  ASSERT_EQ(zapytania.size(), 2u);
  EXPECT_EQ(zapytania[0].sciezka, "/pobierz/aktualizacja.json");
  EXPECT_EQ(zapytania[1].sciezka, "/pobierz/plik.bin");
  for (const auto& z : zapytania) {
    EXPECT_EQ(z.metoda, "GET");
    EXPECT_EQ(z.naglowki.at("user-agent"), "QuorvantaLauncher/1.0.3");
  }
  EXPECT_EQ(zapytania[0].naglowki.at("cache-control"), "no-cache");
  EXPECT_EQ(zapytania[1].naglowki.count("cache-control"), 0u);
}

// A null window changes nothing about the download; there is only no page to tell.
TEST_P(AktualizacjaSprawdzanie, BezOknaWynikTakiSam) {
  const std::string plik = plik_o_rozmiarze(1000);
  publikuj_plik(plik);
  auto wynik = sprawdz(nullptr);
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  ASSERT_TRUE(wynik->has_value());
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
}

// The earlier ".new" of 5000 bytes must give way to the 10-byte release entirely, with no tail of
// the old bytes left after it.
TEST_P(AktualizacjaSprawdzanie, IstniejacyNowyPlikZostajeZastapiony) {
  testy::zapisz(nowy(), std::string(5000, 'x'));
  const std::string plik = plik_o_rozmiarze(10);
  publikuj_plik(plik);
  auto wynik = sprawdz();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
}

// Whatever stands at the ".new" name is replaced by a file of its own, never written through,
// and nothing there makes the check wait.
TEST_P(AktualizacjaSprawdzanie, NowyPlikZawszeWlasny) {
  // Each case plants something at the ".new" name before the check: a link to a file outside, a
  // FIFO, a 0644 file, or a non-empty folder. Only the folder is expected to fail, with os error
  // 21.
  const auto poza = folder_ / "poza-folderem";
  struct {
    const char* nazwa;
    std::function<void(const fs::path&)> podloz;
    std::string blad;  // empty: the download is written
  } przypadki[] = {
      {"dowiazanie", [&](const fs::path& p) { fs::create_symlink(poza, p); }, ""},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, ""},
      {"plik_0644", [](const fs::path& p) { testy::zapisz(p, std::string(5000, 'x')); fs::permissions(p, fs::perms(0644)); }, ""},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "w-srodku"); }, "Is a directory (os error 21)"},
  };
  const std::string plik = plik_o_rozmiarze(3000);
  publikuj_plik(plik);
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    // Rewritten every round so the final comparison shows the link's target was never written
    // through.
    testy::zapisz(poza, "poza");
    p.podloz(nowy());
    auto wynik = sprawdz();
    if (p.blad.empty()) {
      ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
      // symlink_status does not follow a link, so this demands a real file at ".new", and the mode
      // must be 0755 even where the planted file had 0644.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(nowy())));
      EXPECT_EQ(fs::status(nowy()).permissions(), fs::perms(0755));
      EXPECT_EQ(testy::odczytaj(nowy()), plik);
    } else {
      EXPECT_EQ(tekst_bledu(wynik), p.blad);
    }
    EXPECT_EQ(testy::odczytaj(poza), "poza");
    // remove_all also clears the planted folder and its content before the next case.
    fs::remove_all(nowy());
  }
}

// A link planted at ".new" while the release is still arriving does not take the release to
// its target.
TEST_P(AktualizacjaSprawdzanie, DowiazaniePodlozonePodczasPobierania) {
  // The file comes as 1000 and then 3000 bytes, 300 ms apart; the helper thread waits for the
  // second request, the download, polling every 5 ms up to 1000 times, then plants a link at
  // ".new" mid-transfer.
  const std::string plik = plik_o_rozmiarze(4000);
  publikuj_plik_w_dwoch_kawalkach(plik, 1000);
  const auto poza = folder_ / "poza-folderem";
  testy::zapisz(poza, "poza");
  std::thread podkladajacy([&] {
    for (int i = 0; i < 1000 && serwer_.zapytania().size() < 2; ++i) std::this_thread::sleep_for(5ms);
    fs::create_symlink(poza, nowy());
  });
  auto wynik = sprawdz();
  podkladajacy.join();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  // The link has been replaced by the release, and its target is unchanged.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(nowy())));
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
  EXPECT_EQ(testy::odczytaj(poza), "poza");
}

// While the release arrives nothing of it has a name in the program folder; ".new" appears only
// whole, with the program's mode. In memory the release is whole and has passed its checks
// before anything is written: there a temporary name may be seen before ".new".
TEST_P(AktualizacjaSprawdzanie, NicPodNazwaPrzedKoncemTestow) {
  // 200000 bytes arrive in two halves 300 ms apart while the folder is listed every millisecond;
  // the only name accepted is ".new" as a whole regular file of full size with mode 0755, plus, on
  // the in-memory route only, names starting ".new.tmp-".
  const std::string plik = plik_o_rozmiarze(200000);
  publikuj_plik_w_dwoch_kawalkach(plik, 100000);
  std::vector<std::string> widziane;
  auto wynik = sprawdz_patrzac(
      [&](const std::string& nazwa, const struct stat& st) {
        if (miejsce() == MiejscePobrania::Pamiec && nazwa.starts_with("quorvanta-launcher.new.tmp-")) return true;
        // Masking with 07777 keeps the permission and special bits and drops the file type bits.
        const bool caly = S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(plik.size()) &&
                          (st.st_mode & 07777) == 0755;
        return nazwa == "quorvanta-launcher.new" && caly;
      },
      widziane);
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
  EXPECT_EQ(widziane, std::vector<std::string>{});
}

// A release that fails its checks never has a name, not even for a moment, on either route.
TEST_P(AktualizacjaSprawdzanie, NicPodNazwaGdyPlikNieZgadzaSie) {
  // The served file has the signed size but one changed byte, so only the digest check can reject
  // it.
  const std::string plik = plik_o_rozmiarze(200000);
  const std::string inny = zmien_bajt(plik);
  publikuj(podpisane_wydanie("1.0.4", "plik.bin", plik));
  Odpowiedz o;
  o.kawalki = {inny.substr(0, 100000), inny.substr(100000)};
  o.przerwa = 300ms;
  serwer_.ustaw("/pobierz/plik.bin", o);
  std::vector<std::string> widziane;
  // Allows no name at all, so any file other than the program seen during the check is reported.
  auto wynik = sprawdz_patrzac([](const std::string&, const struct stat&) { return false; }, widziane);
  EXPECT_EQ(rodzaj_bledu(wynik), RodzajNiepowodzenia::PlikNieZgadzaSie) << tekst_bledu(wynik);
  EXPECT_EQ(widziane, std::vector<std::string>{});
  EXPECT_EQ(nazwy_w_folderze(), std::vector<std::string>{"quorvanta-launcher"});
}

// A write that fails (here past the file size limit, as on a full disk) is told only once the
// size and the digest have passed, as when the file was written at the end, and leaves no file.
TEST_P(AktualizacjaSprawdzanie, BladZapisuPoTestachRozmiaruISkrotu) {
  // The child process has a 4096-byte file size limit, so writing the 100000-byte release fails;
  // each case expects the failure the size and digest checks give first, and only the correct file
  // reaches the write error, os error 27.
  const std::string plik = plik_o_rozmiarze(100000);
  struct {
    const char* nazwa;
    std::string podawany;
    RodzajNiepowodzenia rodzaj;
    std::string szczegol;
  } przypadki[] = {
      {"poprawny", plik, RodzajNiepowodzenia::BladSystemu, "File too large (os error 27)"},
      {"inny_skrot", zmien_bajt(plik), RodzajNiepowodzenia::PlikNieZgadzaSie, ""},
      {"za_krotki", plik.substr(1), RodzajNiepowodzenia::PlikNieZgadzaSie, ""},
      {"za_dlugi", plik + "x", RodzajNiepowodzenia::PlikWiekszyNizWManifescie, ""},
  };
  publikuj(podpisane_wydanie("1.0.4", "plik.bin", plik));
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    Odpowiedz o;
    // 10000-byte chunks: 100000 bytes give ten of them, 99999 bytes give ten with the last one
    // byte short.
    for (std::size_t i = 0; i < p.podawany.size(); i += 10000) o.kawalki.push_back(p.podawany.substr(i, 10000));
    serwer_.ustaw("/pobierz/plik.bin", o);
    // The limits are set in a forked child so they never reach the test process; the child reports
    // through its exit status alone.
    const pid_t dziecko = ::fork();
    ASSERT_GE(dziecko, 0);
    if (dziecko == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto wynik = sprawdz();
      ::_exit(rodzaj_bledu(wynik) == p.rodzaj && wynik.error().szczegol == p.szczegol ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(dziecko, &status, 0), dziecko);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // symlink_status, so even a dangling link at ".new" would count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowy())));
    EXPECT_EQ(nazwy_w_folderze(), std::vector<std::string>{"quorvanta-launcher"});
  }
}

// Resident memory and address space, in KiB, from /proc/self/status.
long stan_kib(const char* pole) {
  // A line such as "VmRSS:    1234 kB" gives 1234: stol skips the spaces after the colon and stops
  // before " kB". Returns -1 if the field is absent.
  std::ifstream status("/proc/self/status");
  std::string wiersz;
  while (std::getline(status, wiersz))
    if (wiersz.rfind(std::string(pole) + ":", 0) == 0) return std::stol(wiersz.substr(std::strlen(pole) + 1));
  return -1;
}

// A manifest far larger than any real one, nearly all of it one member that is ignored: one
// failure, never an abort, in a process whose address space is limited.
TEST_F(AktualizacjaPrzedPobraniem, OgromnyManifestPodLimitemPamieci) {
  std::string manifest = testy::manifest_json(podpisane_wydanie("1.0.4", "plik.bin", "abc"));
  std::string notatka = R"("notatka":[)";
  // Each repetition is 37 bytes, so a million of them make about 37 MB, past the 30 MiB floor
  // asserted below.
  for (int i = 0; i < 1'000'000; ++i) notatka += R"({"a":[1,2.5e3,"tekst",null,true,{}]},)";
  // The final 0 closes the array after the last comma, and the comma after ']' separates the note
  // from the members that follow it.
  notatka += "0],";
  // find('{', 1) passes over the opening brace at index 0, so the note goes inside the next
  // object, ahead of its members.
  manifest.insert(manifest.find('{', 1) + 1, notatka);
  ASSERT_GT(manifest.size(), 30u << 20);
  serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc(std::move(manifest)));

  const pid_t dziecko = ::fork();
  ASSERT_GE(dziecko, 0);
  if (dziecko == 0) {
    // Address space is capped at the child's current size plus 512 MiB (512 << 20 bytes).
    const long przestrzen = stan_kib("VmSize") * 1024L + (512L << 20);
    struct rlimit limit = {static_cast<rlim_t>(przestrzen), static_cast<rlim_t>(przestrzen)};
    ::setrlimit(RLIMIT_AS, &limit);
    // The expected failure is the body limit of 4194304 bytes, 4 MiB, reached long before the 30
    // MiB body ends.
    const std::string oczekiwany = "error reading response body for url (" +
                                   serwer_.adres("/pobierz/aktualizacja.json") + "): longer than 4194304 bytes";
    ::_exit(tekst_bledu(sprawdz()) == oczekiwany ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(dziecko, &status, 0), dziecko);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(nowy()));
}

// A body that never ends: the check stops at its limit, and memory grows by far less than 32 MiB.
TEST_F(AktualizacjaPrzedPobraniem, NieskonczonyManifestWOgraniczonejPamieci) {
  Odpowiedz o;
  // One 64 KiB chunk of spaces sent 2^24 times: 2^16 × 2^24 = 2^40 bytes, the 1 TiB in the
  // comment.
  o.kawalki = {std::string(1 << 16, ' ')};
  o.powtorzenia = std::size_t{1} << 24;  // 1 TiB
  serwer_.ustaw("/pobierz/aktualizacja.json", o);
  const long przed = stan_kib("VmRSS");
  {
    // Writing 5 to clear_refs resets the kernel's peak resident size, so VmHWM read after the
    // check covers only this check.
    std::ofstream szczyt("/proc/self/clear_refs");
    szczyt << "5";  // the peak starts again from here
  }
  auto wynik = sprawdz();
  const long szczyt = stan_kib("VmHWM");
  EXPECT_EQ(tekst_bledu(wynik), "error reading response body for url (" +
                                    serwer_.adres("/pobierz/aktualizacja.json") + "): longer than 4194304 bytes");
  // The bound is 32 MiB, written in KiB because both readings are in KiB.
  EXPECT_LT(szczyt - przed, 32L * 1024) << "KiB before " << przed << ", peak " << szczyt;
}

// Every case must give success with no release; nothing is shown and no ".new" is made, even for a
// record with a bad signature.
TEST_F(AktualizacjaPrzedPobraniem, BrakAktualizacji) {
  struct {
    const char* nazwa;
    std::string manifest;
  } przypadki[] = {
      {"pusty", "{}"},
      {"inna_platforma", testy::manifest_json(podpisane_wydanie("9.0.0", "p", "x"), "windows-x86_64")},
      {"inna_wielkosc_liter", testy::manifest_json(podpisane_wydanie("9.0.0", "p", "x"), "Linux-x86_64")},
      {"ta_sama_wersja", testy::manifest_json(podpisane_wydanie("1.0.3", "p", "x"))},
      {"starsza_wersja", testy::manifest_json(podpisane_wydanie("1.0.2", "p", "x"))},
      {"wydanie_probne_tej_wersji", testy::manifest_json(podpisane_wydanie("1.0.3-rc.1", "p", "x"))},
      // The version rule comes before the signature.
      {"starsza_ze_zlym_podpisem", R"({"linux-x86_64":["1.0.2","p","s",1,"zly"]})"},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc(p.manifest));
    auto wynik = sprawdz();
    ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
    EXPECT_FALSE(wynik->has_value());
  }
  EXPECT_TRUE(okno_->scripts().empty());
  EXPECT_FALSE(fs::exists(nowy()));
}

// Failures before the download: nothing is fetched but the manifest, the page is not told.
struct PrzypadekRekordu {
  const char* nazwa;
  // A factory, so each case builds its record only when it runs.
  std::function<Wydanie()> wydanie;
  RodzajNiepowodzenia rodzaj;
  std::string szczegol;  // the underlying error's text, for the kinds that pass one on
};

TEST_F(AktualizacjaPrzedPobraniem, NiepowodzeniaPrzedPobraniem) {
  // z turns a change into a record factory: it signs a fresh record for "abc", then applies the
  // change without signing again, so a change that must pass the signature signs itself, as the
  // two size cases do.
  auto z = [](std::function<void(Wydanie&)> zmiana) {
    return [zmiana] {
      auto w = podpisane_wydanie("1.0.4", "plik.bin", "abc");
      zmiana(w);
      return w;
    };
  };
  // zly_podpis alters the size after signing, so the signature fails; zla_wersja alters the
  // version the same way yet fails as a version error, so the version is read before the signature
  // is checked.
  const PrzypadekRekordu przypadki[] = {
      {"zly_podpis", z([](Wydanie& w) { w.rozmiar = 4; }), RodzajNiepowodzenia::ZlyPodpisManifestu, ""},
      {"zla_wersja", z([](Wydanie& w) { w.wersja = "v1.0.4"; }), RodzajNiepowodzenia::BladWydania,
       "unexpected character 'v' while parsing major version number"},
      {"niedozwolony_host", z([](Wydanie& w) { w.url = "https://evil.example/plik"; }), RodzajNiepowodzenia::NiedozwolonyAdresAlboRozmiar, ""},
      {"niedozwolony_schemat", z([](Wydanie& w) { w.url = "ftp://quorvanta.pl/plik"; }), RodzajNiepowodzenia::NiedozwolonyAdresAlboRozmiar, ""},
      {"adres_nie_do_rozwiazania", z([](Wydanie& w) { w.url = "http://a:99999/"; }), RodzajNiepowodzenia::BladAdresu, "port number out of range"},
      {"rozmiar_zero",
       z([](Wydanie& w) {
         w.rozmiar = 0;
         testy::podpisz(w);
       }),
       RodzajNiepowodzenia::NiedozwolonyAdresAlboRozmiar, ""},
      {"rozmiar_za_duzy",
       z([](Wydanie& w) {
         w.rozmiar = MAKS_ROZMIAR + 1;
         testy::podpisz(w);
       }),
       RodzajNiepowodzenia::NiedozwolonyAdresAlboRozmiar, ""},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    publikuj(p.wydanie());
    auto wynik = sprawdz();
    ASSERT_FALSE(wynik.has_value());
    EXPECT_EQ(wynik.error().rodzaj, p.rodzaj);
    EXPECT_EQ(wynik.error().szczegol, p.szczegol);
  }
  // Only the manifest was ever requested, whatever case ran.
  for (const auto& s : sciezki_zapytan()) EXPECT_EQ(s, "/pobierz/aktualizacja.json");
  EXPECT_TRUE(okno_->scripts().empty());
  EXPECT_FALSE(fs::exists(nowy()));
}

// MAKS_ROZMIAR itself passes the size rule: the check goes on to request brak.bin, which the
// server does not serve, and has already told the page once.
TEST_P(AktualizacjaSprawdzanie, NajwiekszyRozmiarPrzechodziGranice) {
  auto w = podpisane_wydanie("1.0.4", "brak.bin", "abc");
  w.rozmiar = MAKS_ROZMIAR;
  testy::podpisz(w);
  publikuj(w);
  auto wynik = sprawdz();
  EXPECT_EQ(tekst_bledu(wynik), "HTTP status client error (404 Not Found) for url (" +
                                    serwer_.adres("/pobierz/brak.bin") + ")");
  EXPECT_EQ(okno_->scripts().size(), 1u);
}

// A missing program path stops the check before the page is told.
TEST_F(AktualizacjaPrzedPobraniem, BezSciezkiProgramu) {
  publikuj_plik("abc");
  auto wynik = sprawdz_i_pobierz(okno_, [] { return std::optional<fs::path>(); }, miejsce());
  EXPECT_EQ(rodzaj_bledu(wynik), RodzajNiepowodzenia::BrakSciezkiProgramu);
  EXPECT_TRUE(okno_->scripts().empty());
}

TEST_F(AktualizacjaPrzedPobraniem, BledyZapytaniaOManifest) {
  std::string manifest = serwer_.adres("/pobierz/aktualizacja.json");
  struct {
    const char* nazwa;
    Odpowiedz odpowiedz;
    std::string blad;
  } przypadki[] = {
      {"404", [] { Odpowiedz o; o.status = 404; o.kawalki = {"brak"}; return o; }(),
       "HTTP status client error (404 Not Found) for url (" + manifest + ")"},
      {"503", [] { Odpowiedz o; o.status = 503; return o; }(),
       "HTTP status server error (503 Service Unavailable) for url (" + manifest + ")"},
      {"html", Odpowiedz::tresc("<!doctype html><html><body>Hej</body></html>", "text/html"),
       "error decoding response body: expected value at line 1 column 1"},
      {"tablica", Odpowiedz::tresc("[]", "application/json"),
       "error decoding response body: invalid type: sequence, expected a map"},
      {"zly_rekord_innej_platformy",
       Odpowiedz::tresc(testy::manifest_json(podpisane_wydanie("1.0.4", "p", "x")).insert(1, R"("inna":[1,2],)")),
       "error decoding response body: invalid type: integer `1`, expected a string"},
  };
  // The last case adds another platform's record whose first element is an integer, so records
  // other than this platform's are read and typed too.
  for (auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    serwer_.ustaw("/pobierz/aktualizacja.json", p.odpowiedz);
    auto wynik = sprawdz();
    ASSERT_FALSE(wynik.has_value());
    EXPECT_EQ(wynik.error().tekst(), p.blad);
  }
}

// Each value fails while the request is being built, so the server sees nothing.
TEST_F(AktualizacjaPrzedPobraniem, AdresManifestuKtoryNieJestAdresem) {
  const struct {
    const char* wartosc;
    const char* blad;
  } przypadki[] = {
      {"", "relative URL without a base"},
      {"nie adres", "relative URL without a base"},
      {"file:///etc/passwd", "URL has no host"},
      // The text carries the value as it is; the line that prints it escapes it.
      {"nie\nadres\x1b[31m", "relative URL without a base"},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.wartosc);
    setenv("QUORVANTA_AKTUALIZACJA_URL", p.wartosc, 1);
    auto wynik = sprawdz();
    ASSERT_FALSE(wynik.has_value());
    EXPECT_EQ(wynik.error().tekst(), "error building request for url (" + std::string(p.wartosc) + "): " + p.blad);
  }
  EXPECT_TRUE(serwer_.zapytania().empty());
}

// Seventy one-space chunks 100 ms apart take about seven seconds; the timeout still fires although
// no single gap is long, so it bounds the whole body.
TEST_F(AktualizacjaPrzedPobraniem, ManifestDluzszyNizSzescSekundMimoSzybkichKawalkow) {
  Odpowiedz o;
  o.kawalki.assign(70, " ");
  o.kawalki.push_back("{}");
  o.przerwa = 100ms;
  serwer_.ustaw("/pobierz/aktualizacja.json", o);
  auto wynik = sprawdz();
  ASSERT_FALSE(wynik.has_value());
  EXPECT_TRUE(wynik.error().tekst().starts_with("error reading response body for url (" +
                                             serwer_.adres("/pobierz/aktualizacja.json") + "): Timeout was reached"))
      << wynik.error().tekst();
}

// /r0 through /r10 each redirect to the next, and /r11 serves an empty manifest.
TEST_F(AktualizacjaPrzedPobraniem, PrzekierowaniaNajwyzejDziesiec) {
  for (int i = 0; i < 11; ++i)
    serwer_.ustaw("/r" + std::to_string(i), Odpowiedz::przekierowanie("/r" + std::to_string(i + 1)));
  serwer_.ustaw("/r11", Odpowiedz::tresc("{}"));

  setenv("QUORVANTA_AKTUALIZACJA_URL", serwer_.adres("/r1").c_str(), 1);  // ten redirects
  auto dziesiec = sprawdz();
  ASSERT_TRUE(dziesiec.has_value()) << dziesiec.error().tekst();
  EXPECT_FALSE(dziesiec->has_value());

  setenv("QUORVANTA_AKTUALIZACJA_URL", serwer_.adres("/r0").c_str(), 1);  // eleven
  auto jedenascie = sprawdz();
  ASSERT_FALSE(jedenascie.has_value());
  EXPECT_TRUE(jedenascie.error().tekst().starts_with("error sending request for url (")) << jedenascie.error().tekst();

  // A redirect to an ftp address fails the same way as one redirect too many.
  serwer_.ustaw("/ftp", Odpowiedz::przekierowanie("ftp://127.0.0.1/m.json"));
  setenv("QUORVANTA_AKTUALIZACJA_URL", serwer_.adres("/ftp").c_str(), 1);
  auto ftp = sprawdz();
  ASSERT_FALSE(ftp.has_value());
  EXPECT_TRUE(ftp.error().tekst().starts_with("error sending request for url (")) << ftp.error().tekst();
}

struct PrzypadekPobrania {
  const char* nazwa;
  std::string podawany;              // what the server sends
  std::string podpisany;             // what the record's digest and size are made of
  // nullptr leaves the record as signed.
  void (*zmiana)(Wydanie&);          // applied to the record before it is signed again
  std::optional<RodzajNiepowodzenia> blad;  // none: the download succeeds
};

// 4096 bytes, shared by every download case.
const std::string PLIK = plik_o_rozmiarze(4096);

// Size and digest cases: one byte more fails as too large, one byte less or an empty body as a
// mismatch; the hex digest matches in any letter case, but not with a space, a newline or a digit
// missing.
const PrzypadekPobrania POBRANIA[] = {
    {"dokladnie_rozmiar", PLIK, PLIK, nullptr, std::nullopt},
    {"bajt_wiecej", PLIK + "x", PLIK, nullptr, RodzajNiepowodzenia::PlikWiekszyNizWManifescie},
    {"bajt_mniej", PLIK.substr(0, PLIK.size() - 1), PLIK, nullptr, RodzajNiepowodzenia::PlikNieZgadzaSie},
    {"pusta_odpowiedz", "", PLIK, nullptr, RodzajNiepowodzenia::PlikNieZgadzaSie},
    {"inny_skrot", zmien_bajt(PLIK), PLIK, nullptr, RodzajNiepowodzenia::PlikNieZgadzaSie},
    {"skrot_wielkimi_literami", PLIK, PLIK,
     [](Wydanie& w) {
       for (char& c : w.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
     },
     std::nullopt},
    {"skrot_mieszany", PLIK, PLIK,
     [](Wydanie& w) {
       // Upper-cases the characters at even positions only, giving mixed case.
       for (std::size_t i = 0; i < w.sha256.size(); i += 2)
         w.sha256[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(w.sha256[i])));
     },
     std::nullopt},
    {"skrot_ze_spacja_przed", PLIK, PLIK, [](Wydanie& w) { w.sha256 = " " + w.sha256; }, RodzajNiepowodzenia::PlikNieZgadzaSie},
    {"skrot_z_nowa_linia_po", PLIK, PLIK, [](Wydanie& w) { w.sha256 += "\n"; }, RodzajNiepowodzenia::PlikNieZgadzaSie},
    {"skrot_63_cyfry", PLIK, PLIK, [](Wydanie& w) { w.sha256.pop_back(); }, RodzajNiepowodzenia::PlikNieZgadzaSie},
};

// Parameters pair a download case with a place; miejsce and przypadek unpack the tuple.
class AktualizacjaPobieraniePliku : public SprawdzanieWMiejscu,
                                    public ::testing::WithParamInterface<std::tuple<PrzypadekPobrania, MiejscePobrania>> {
 protected:
  MiejscePobrania miejsce() const override { return std::get<1>(GetParam()); }
  const PrzypadekPobrania& przypadek() const { return std::get<0>(GetParam()); }
};

TEST_P(AktualizacjaPobieraniePliku, RozmiarISkrot) {
  const auto& p = przypadek();
  auto w = podpisane_wydanie("1.0.4", "plik.bin", p.podpisany);
  // The changed record is signed again, so the case reaches the digest comparison instead of
  // failing on the signature.
  if (p.zmiana) {
    p.zmiana(w);
    testy::podpisz(w);
  }
  publikuj(w);
  // The server sends podawany while the record describes podpisany, so the two differ in the
  // failing cases.
  serwer_.ustaw("/pobierz/plik.bin", Odpowiedz::tresc(p.podawany));

  auto wynik = sprawdz();
  if (!p.blad) {
    ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
    ASSERT_TRUE(wynik->has_value());
    EXPECT_EQ(testy::odczytaj(nowy()), p.podawany);
  } else {
    EXPECT_EQ(rodzaj_bledu(wynik), p.blad) << tekst_bledu(wynik);
    EXPECT_FALSE(fs::exists(nowy()));
  }
}

// Every case runs on both places, named for example bajt_wiecej_Pamiec.
INSTANTIATE_TEST_SUITE_P(AktualizacjaPobranie, AktualizacjaPobieraniePliku,
                         ::testing::Combine(::testing::ValuesIn(POBRANIA), ::testing::ValuesIn(MIEJSCA)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).nazwa) + "_" + nazwa_miejsca(std::get<1>(info.param));
                         });

// 3000 bytes in 7-byte chunks make 429 chunks, the last of 4 bytes, 1 ms apart.
TEST_P(AktualizacjaSprawdzanie, WieleMalychKawalkow) {
  const std::string plik = plik_o_rozmiarze(3000);
  auto w = podpisane_wydanie("1.0.4", "plik.bin", plik);
  publikuj(w);
  Odpowiedz o;
  for (std::size_t i = 0; i < plik.size(); i += 7) o.kawalki.push_back(plik.substr(i, 7));
  o.przerwa = 1ms;
  serwer_.ustaw("/pobierz/plik.bin", o);

  auto wynik = sprawdz();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  ASSERT_TRUE(wynik->has_value());
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
}

TEST_P(AktualizacjaSprawdzanie, ZaDuzePobranieKonczySieNaKawalkuKtoryPrzekraczaRozmiar) {
  const std::string plik = plik_o_rozmiarze(1000);
  publikuj(podpisane_wydanie("1.0.4", "plik.bin", plik));
  Odpowiedz o;
  o.kawalki = {plik, "x"};
  // The rest would keep the transfer going for a minute.
  for (int i = 0; i < 600; ++i) o.kawalki.push_back("y");
  o.przerwa = 100ms;
  serwer_.ustaw("/pobierz/plik.bin", o);

  // The "x" is byte 1001, the first past the signed 1000, so the kind is too large rather than a
  // mismatch.
  EXPECT_EQ(rodzaj_bledu(sprawdz()), RodzajNiepowodzenia::PlikWiekszyNizWManifescie);
  EXPECT_FALSE(fs::exists(nowy()));
}

// The redirect points at a second server under the name localhost, a host other than the
// manifest's; the download follows it, sends the same user agent, and sends that host with its
// port.
TEST_P(AktualizacjaSprawdzanie, PrzekierowaniePobieraniaNaInnyHost) {
  testy::SerwerTestowy inny;
  ASSERT_TRUE(inny.start());
  const std::string plik = plik_o_rozmiarze(2000);
  publikuj(podpisane_wydanie("1.0.4", "plik.bin", plik));
  serwer_.ustaw("/pobierz/plik.bin", Odpowiedz::przekierowanie(inny.adres("/gdzie/indziej.bin", "localhost"), 301));
  inny.ustaw("/gdzie/indziej.bin", Odpowiedz::tresc(plik));

  auto wynik = sprawdz();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  ASSERT_TRUE(wynik->has_value());
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
  ASSERT_EQ(inny.zapytania().size(), 1u);
  EXPECT_EQ(inny.zapytania()[0].naglowki.at("user-agent"), "QuorvantaLauncher/1.0.3");
  EXPECT_EQ(inny.zapytania()[0].naglowki.at("host"), "localhost:" + std::to_string(inny.port()));

  // What arrives from there is held to the signed values all the same.
  inny.ustaw("/gdzie/indziej.bin", Odpowiedz::tresc(zmien_bajt(plik)));
  EXPECT_EQ(rodzaj_bledu(sprawdz()), RodzajNiepowodzenia::PlikNieZgadzaSie);
}

// The record points at plik.bin, which is not served, so the download gets a 404; the page was
// told once, before the file request.
TEST_P(AktualizacjaSprawdzanie, PobranieZeStatusemBledu) {
  publikuj(podpisane_wydanie("1.0.4", "plik.bin", "abc"));
  auto wynik = sprawdz();
  EXPECT_EQ(tekst_bledu(wynik), "HTTP status client error (404 Not Found) for url (" +
                                    serwer_.adres("/pobierz/plik.bin") + ")");
  EXPECT_FALSE(fs::exists(nowy()));
  EXPECT_EQ(okno_->scripts().size(), 1u);
}

TEST_P(AktualizacjaSprawdzanie, FolderBezZapisuDlaNowegoPliku) {
  // Root writes anywhere, but not below a regular file.
  testy::zapisz(folder_ / "zwykly-plik", "");
  // Creating ".new" under a regular file fails with os error 20 whatever the user's rights.
  program_ = folder_ / "zwykly-plik" / "quorvanta-launcher";
  publikuj_plik("abc");
  EXPECT_EQ(tekst_bledu(sprawdz()), "Not a directory (os error 20)");
}

// The manifest request sent at start: the check takes its client and manifest and asks nothing
// again, so a manifest changed on the server afterwards is not seen.
template <class Baza>
class ZWczesnymZapytaniem : public Baza {
 protected:
  void TearDown() override {
    (void)odbierz_wczesne_zapytanie();  // nothing left over for the next test
    Baza::TearDown();
  }
  // Waits until the server has seen n requests.
  bool zapytan_co_najmniej(std::size_t n) {
    // Polls every 10 ms, up to 500 times, about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (this->serwer_.zapytania().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

class WczesneZapytanie : public ZWczesnymZapytaniem<AktualizacjaSprawdzanie> {};
class WczesneZapytaniePrzedPobraniem : public ZWczesnymZapytaniem<AktualizacjaPrzedPobraniem> {};

INSTANTIATE_TEST_SUITE_P(Miejsce, WczesneZapytanie, ::testing::ValuesIn(MIEJSCA),
                         [](const auto& info) { return nazwa_miejsca(info.param); });

TEST_P(WczesneZapytanie, SprawdzenieBierzeManifestZeStartu) {
  const std::string plik = plik_o_rozmiarze(5000);
  publikuj_plik(plik);
  wyslij_wczesne_zapytanie();
  wyslij_wczesne_zapytanie();  // one is already on its way: nothing more is sent
  // The manifest is changed only after the early request has been received, so the check must use
  // what that request got: the old record.
  ASSERT_TRUE(zapytan_co_najmniej(1));
  serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc("{}", "application/json"));

  auto wynik = sprawdz();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  ASSERT_TRUE(wynik->has_value());
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
  // Two requests in all: the early manifest and the file.
  EXPECT_EQ(sciezki_zapytan(), (std::vector<std::string>{"/pobierz/aktualizacja.json", "/pobierz/plik.bin"}));
  EXPECT_EQ(okno_->scripts(), std::vector<std::string>{"window.pobieranieWersji && window.pobieranieWersji('1.0.4')"});
}

// Before any send there is nothing to take; after one, taking yields the client and the parsed
// manifest holding this platform's record.
TEST_F(WczesneZapytaniePrzedPobraniem, WynikOdbieraSieRaz) {
  EXPECT_FALSE(odbierz_wczesne_zapytanie().has_value());  // none sent
  publikuj_plik(plik_o_rozmiarze(10));
  wyslij_wczesne_zapytanie();
  auto wczesne = odbierz_wczesne_zapytanie();
  ASSERT_TRUE(wczesne.has_value());
  ASSERT_TRUE(wczesne->klient);
  ASSERT_TRUE(wczesne->manifest.has_value());
  ASSERT_TRUE(*wczesne->manifest) << platform::http_error_text(wczesne->manifest->error());
  EXPECT_EQ((*wczesne->manifest)->count(std::string(KLUCZ_PLATFORMY)), 1u);
  // A second take finds nothing.
  EXPECT_FALSE(odbierz_wczesne_zapytanie().has_value());

  // Taken: the check asks for itself.
  serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc("{}", "application/json"));
  auto wynik = sprawdz();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  EXPECT_FALSE(wynik->has_value());
  // Both requests are for the manifest: the early one and the check's own.
  EXPECT_EQ(sciezki_zapytan(), (std::vector<std::string>{"/pobierz/aktualizacja.json", "/pobierz/aktualizacja.json"}));
}

// A failed request at start fails the check with the text the check's own request would have
// given, and is not repeated.
TEST_F(WczesneZapytaniePrzedPobraniem, BladZeStartuJestBledemSprawdzenia) {
  struct Przypadek {
    const char* opis;
    Odpowiedz odpowiedz;
  };
  const Przypadek przypadki[] = {
      {"status 503", Odpowiedz{503, {}, {"niedostępny"}}},
      {"not a manifest", Odpowiedz::tresc("[]", "application/json")},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    serwer_.ustaw("/pobierz/aktualizacja.json", p.odpowiedz);
    // Each case first runs the check on its own, then sends the early request and waits for it;
    // those two requests make przed + 2, and the second check adds none.
    const std::size_t przed = serwer_.zapytania().size();
    const std::string wprost = tekst_bledu(sprawdz());
    wyslij_wczesne_zapytanie();
    ASSERT_TRUE(zapytan_co_najmniej(przed + 2));
    EXPECT_EQ(tekst_bledu(sprawdz()), wprost);
    EXPECT_EQ(serwer_.zapytania().size(), przed + 2);
    EXPECT_FALSE(fs::exists(nowy()));
  }
  EXPECT_TRUE(okno_->scripts().empty());
}

// The manifest comes from the signing script under tests/fixtures, run with python3 through the
// shell, which must exit 0; the check then accepts it and downloads the file.
TEST_P(AktualizacjaSprawdzanie, ManifestZPomocnikaPodpisujacego) {
  const std::string plik = plik_o_rozmiarze(777);
  testy::zapisz(folder_ / "nowy.bin", plik);
  auto manifest = folder_ / "aktualizacja.json";
  // QV_SOURCE_DIR is joined to the script path by literal concatenation, so it must expand to a
  // string literal.
  std::string polecenie = "python3 " QV_SOURCE_DIR "/tests/fixtures/podpisz.py --wersja 1.0.4+7 --url plik.bin --plik " +
                          (folder_ / "nowy.bin").string() + " --wyjscie " + manifest.string();
  ASSERT_EQ(std::system(polecenie.c_str()), 0);
  serwer_.ustaw("/pobierz/aktualizacja.json", Odpowiedz::tresc(testy::odczytaj(manifest)));
  serwer_.ustaw("/pobierz/plik.bin", Odpowiedz::tresc(plik));

  auto wynik = sprawdz();
  ASSERT_TRUE(wynik.has_value()) << wynik.error().tekst();
  ASSERT_TRUE(wynik->has_value());
  EXPECT_EQ((*wynik)->wersja, "1.0.4+7");
  EXPECT_EQ(testy::odczytaj(nowy()), plik);
}

// Of the characters in these cases only digits, ASCII letters and dots survive: "1.0.4-rc.1+7"
// becomes 1.0.4rc.17, and quotes, parentheses, semicolons, spaces, a backslash and the non-ASCII
// bytes are all dropped.
TEST(AktualizacjaPokazPobieranieWersji, FiltrZnakow) {
  struct {
    const char* wersja;
    const char* pokazana;
  } przypadki[] = {
      {"1.0.4", "1.0.4"},
      {"1.0.4-rc.1+7", "1.0.4rc.17"},
      {"1.0.4-beta.2", "1.0.4beta.2"},
      {"1.0.4'); alert(1); ('", "1.0.4alert1"},
      {"2.0.0\\\" \xC4\x85", "2.0.0"},
      {"", ""},
  };
  shell::WindowConfig konfiguracja;
  konfiguracja.label = "main";
  auto okno = std::make_shared<shell::testing::FakeWindow>(konfiguracja);
  for (const auto& p : przypadki) {
    // Clears the recorded calls so each case sees only its own script.
    okno->clear_calls();
    pokaz_pobieranie_wersji(okno, p.wersja);
    EXPECT_EQ(okno->scripts(), std::vector<std::string>{std::string("window.pobieranieWersji && window.pobieranieWersji('") +
                                                        p.pokazana + "')"});
  }
  // A failed evaluation is dropped; no window, nothing.
  okno->set_operations_fail(true);
  pokaz_pobieranie_wersji(okno, "1.0.4");
  pokaz_pobieranie_wersji(nullptr, "1.0.4");
}

}  // namespace
}  // namespace quorvanta
