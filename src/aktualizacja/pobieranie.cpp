#include "aktualizacja/pobieranie.h"

#include <cstdint>
#include <new>
#include <span>
#include <system_error>

#include "aktualizacja/adres.h"
#include "aktualizacja/manifest.h"
#include "aktualizacja/podpis.h"
#include "aktualizacja/wczesny_manifest.h"
#include "platform/ascii.h"
#include "platform/buffer.h"
#include "platform/digest_thread.h"
#include "platform/files.h"
#include "platform/http/http.h"

namespace quorvanta {

namespace {

platform::Unexpected<NiepowodzenieAktualizacji> niepowodzenie(RodzajNiepowodzenia rodzaj, std::string szczegol = {}) {
  return platform::unexpected(NiepowodzenieAktualizacji{rodzaj, std::move(szczegol)});
}

// Where the bytes wait while the checks run: the transfer pushes each piece through the checks
// into the sink, and the sink gives the ".new" name only once every check has passed.
class Ujscie {
 public:
  virtual ~Ujscie() = default;
  // Keeps the next piece; false when there is no room for the signed size.
  virtual bool przyjmij(std::span<const std::uint8_t> kawalek) = 0;
  // The ".new" file from what was kept, after every check.
  virtual platform::Expected<void> nazwij(const std::filesystem::path& cel) = 0;
};

// A file without a name in the program folder, written as the pieces arrive.
class UjsciePlikBezNazwy final : public Ujscie {
 public:
  explicit UjsciePlikBezNazwy(platform::UnnamedFile plik) : plik_(std::move(plik)) {}

  bool przyjmij(std::span<const std::uint8_t> kawalek) override {
    // A failed write is told only after the checks on size and digest, as a write at the end
    // would have been; the bytes still arrive and are digested.
    if (!blad_zapisu_)
      if (auto ok = plik_.write(kawalek); !ok) blad_zapisu_ = std::move(ok.error());
    return true;
  }

  platform::Expected<void> nazwij(const std::filesystem::path& cel) override {
    if (blad_zapisu_) return platform::unexpected(std::move(*blad_zapisu_));
    return plik_.link_as_program_file(cel);
  }

 private:
  platform::UnnamedFile plik_;
  std::optional<platform::Error> blad_zapisu_;
};

// The whole file in memory, reserved at the signed size with the first piece; written under a
// name of its own only at the end.
class UjscieBufor final : public Ujscie {
 public:
  explicit UjscieBufor(std::uint64_t rozmiar) : rozmiar_(rozmiar) {}

  bool przyjmij(std::span<const std::uint8_t> kawalek) override {
    if (!zarezerwowany_) {
      auto miejsce = platform::ByteBuffer::reserve(rozmiar_);
      if (!miejsce) return false;
      bufor_ = std::move(*miejsce);
      zarezerwowany_ = true;
    }
    return bufor_.append(kawalek);
  }

  platform::Expected<void> nazwij(const std::filesystem::path& cel) override {
    return platform::write_new_program_file(cel, bufor_.data(), bufor_.size());
  }

 private:
  std::uint64_t rozmiar_;
  bool zarezerwowany_ = false;
  platform::ByteBuffer bufor_;
};

// Steps 10 to 14, one route whatever the sink: never more than the signed size, then the length,
// the digest, and only then a name.
WynikSprawdzenia pobierz(platform::HttpClient& klient, const platform::Url& adres, const Wydanie& wydanie,
                         std::filesystem::path cel, Ujscie& ujscie) {
  platform::Sha256Thread skrot;
  std::uint64_t odebrano = 0;
  std::optional<NiepowodzenieAktualizacji> blad_pobierania;
  platform::HttpRequest zadanie;
  zadanie.timeout = LIMIT_CZASU_POBIERANIA;
  auto odebrane = klient.get(adres, zadanie, [&](std::span<const std::uint8_t> kawalek) {
    if (kawalek.size() > wydanie.rozmiar - odebrano) {
      blad_pobierania = NiepowodzenieAktualizacji{RodzajNiepowodzenia::PlikWiekszyNizWManifescie, {}};
      return platform::BodyStep::Stop;
    }
    odebrano += kawalek.size();
    skrot.add(kawalek);
    if (!ujscie.przyjmij(kawalek)) {
      blad_pobierania = NiepowodzenieAktualizacji{RodzajNiepowodzenia::BrakPamieciNaPlik, std::to_string(wydanie.rozmiar)};
      return platform::BodyStep::Stop;
    }
    return platform::BodyStep::Continue;
  });
  if (!odebrane) {
    if (odebrane.error().kind == platform::HttpErrorKind::Stopped && blad_pobierania)
      return platform::unexpected(std::move(*blad_pobierania));
    return niepowodzenie(RodzajNiepowodzenia::BladHttp, platform::http_error_text(odebrane.error()));
  }

  // 12, 13. Exactly the signed bytes.
  if (odebrano != wydanie.rozmiar) return niepowodzenie(RodzajNiepowodzenia::PlikNieZgadzaSie);
  if (platform::hex_lower(skrot.finish()) != platform::ascii_lower(wydanie.sha256))
    return niepowodzenie(RodzajNiepowodzenia::PlikNieZgadzaSie);

  // 14. The name, as a file of its own: nothing that was at it is followed or kept.
  if (auto ok = ujscie.nazwij(cel); !ok) return platform::unexpected(niepowodzenie_systemu(std::move(ok.error())));
  // 15. The verified ".new" file, ready to take the program's place.
  return std::optional<Pobranie>{Pobranie{wydanie.wersja, std::move(cel)}};
}

WynikSprawdzenia sprawdz_i_pobierz_bez_strazy(const std::shared_ptr<shell::Window>& okno,
                                              const ZrodloSciezkiProgramu& sciezka, MiejscePobrania miejsce);

}  // namespace

void pokaz_pobieranie_wersji(const std::shared_ptr<shell::Window>& okno, std::string_view wersja) {
  if (!okno) return;
  std::string skrypt = "window.pobieranieWersji && window.pobieranieWersji('";
  for (char c : wersja)
    if (c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) skrypt += c;
  skrypt += "')";
  (void)okno->evaluate_script(std::move(skrypt));
}

WynikSprawdzenia sprawdz_i_pobierz(const std::shared_ptr<shell::Window>& okno, const ZrodloSciezkiProgramu& sciezka,
                                   MiejscePobrania miejsce) {
  // Whatever the server sends, a failure to allocate is one failure of the check.
  try {
    return sprawdz_i_pobierz_bez_strazy(okno, sciezka, miejsce);
  } catch (const std::bad_alloc&) {
    const auto brak_pamieci = std::make_error_code(std::errc::not_enough_memory);
    return platform::unexpected(
        NiepowodzenieAktualizacji{RodzajNiepowodzenia::BladSystemu, platform::io_error_text(brak_pamieci), brak_pamieci});
  }
}

namespace {

WynikSprawdzenia sprawdz_i_pobierz_bez_strazy(const std::shared_ptr<shell::Window>& okno,
                                              const ZrodloSciezkiProgramu& sciezka, MiejscePobrania miejsce) {
  // 1, 2. One client for both requests, and the manifest: those of the request sent at start
  // when there was one.
  auto wczesne = odbierz_wczesne_zapytanie();
  auto klient = wczesne ? std::move(wczesne->klient) : platform::HttpClient::build(std::string(AGENT_UZYTKOWNIKA));
  if (!klient) return niepowodzenie(RodzajNiepowodzenia::BladHttp, platform::http_error_text(klient.error()));
  auto manifest = wczesne ? std::move(*wczesne->manifest) : pobierz_manifest(*klient);
  if (!manifest) return niepowodzenie(RodzajNiepowodzenia::BladHttp, platform::http_error_text(manifest.error()));

  // 3, 4. This platform's record, when it is newer.
  auto wybrane = wydanie_do_pobrania(std::move(*manifest));
  if (!wybrane) return niepowodzenie(RodzajNiepowodzenia::BladWydania, std::move(wybrane.error().text));
  if (!*wybrane) return std::optional<Pobranie>{};
  const Wydanie& wydanie = **wybrane;

  // 5. The signature.
  if (!sprawdz_podpis(wydanie)) return niepowodzenie(RodzajNiepowodzenia::ZlyPodpisManifestu);

  // 6, 7. The download address and the size bound.
  auto adres = blad_adresu_jako_tekst(adres_pobierania(platform::parse_url(wydanie.url), wydanie.url));
  if (!adres) return niepowodzenie(RodzajNiepowodzenia::BladAdresu, std::move(adres.error().text));
  if (!dozwolony_adres(*adres)) return niepowodzenie(RodzajNiepowodzenia::NiedozwolonyAdresAlboRozmiar);
  if (wydanie.rozmiar == 0 || wydanie.rozmiar > MAKS_ROZMIAR) return niepowodzenie(RodzajNiepowodzenia::NiedozwolonyAdresAlboRozmiar);

  // 8. Where the download goes.
  auto program = sciezka();
  if (!program) return niepowodzenie(RodzajNiepowodzenia::BrakSciezkiProgramu);
  auto cel = sciezka_z_przyrostkiem(*program, PRZYROSTEK_NOWEGO);

  // 9. The update page hears the version being downloaded.
  pokaz_pobieranie_wersji(okno, wydanie.wersja);

  // 10 to 14. The download, never held beyond the signed size, and a ".new" file only once it
  // has passed every test. Where the folder can hold a file without a name, the bytes go there
  // as they arrive, so the transfer, the digest and the write overlap; elsewhere they wait in
  // memory.
  if (miejsce == MiejscePobrania::PlikBezNazwy)
    if (auto bez_nazwy = platform::UnnamedFile::create(cel.parent_path())) {
      UjsciePlikBezNazwy ujscie(std::move(*bez_nazwy));
      return pobierz(*klient, *adres, wydanie, std::move(cel), ujscie);
    }
  UjscieBufor ujscie(wydanie.rozmiar);
  return pobierz(*klient, *adres, wydanie, std::move(cel), ujscie);
}

}  // namespace

}  // namespace quorvanta
