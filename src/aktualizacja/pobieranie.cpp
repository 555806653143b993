#include "aktualizacja/pobieranie.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>
#include <new>
#include <system_error>

#include "aktualizacja/adres.h"
#include "aktualizacja/manifest.h"
#include "aktualizacja/podpis.h"
#include "aktualizacja/wczesny_manifest.h"
#include "platform/ascii.h"
#include "platform/buffer.h"
#include "platform/crypto.h"
#include "platform/http/http.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace quorvanta {

namespace {

std::string szesnastkowo(const std::array<std::uint8_t, 32>& bajty) {
  static constexpr char cyfry[] = "0123456789abcdef";
  std::string tekst;
  tekst.reserve(64);
  for (auto b : bajty) {
    tekst += cyfry[b >> 4];
    tekst += cyfry[b & 0xF];
  }
  return tekst;
}

platform::Unexpected<NiepowodzenieAktualizacji> niepowodzenie(RodzajNiepowodzenia rodzaj, std::string szczegol = {}) {
  return platform::unexpected(NiepowodzenieAktualizacji{rodzaj, std::move(szczegol)});
}

// SHA-256 of the body on a thread of its own, so that it overlaps the transfer and the writes:
// each piece is copied into a ring the thread digests from. Without that thread the pieces are
// digested where they arrive.
class SkrotWTle {
 public:
  SkrotWTle() : pierscien_(ROZMIAR_PIERSCIENIA) {
    auto watek = platform::spawn_thread<bool>(STOS_WATKU, "skrot", [this] { return licz(); });
    if (watek) watek_.emplace(std::move(*watek));
  }
  SkrotWTle(const SkrotWTle&) = delete;
  SkrotWTle& operator=(const SkrotWTle&) = delete;
  ~SkrotWTle() { zatrzymaj(); }

  void dodaj(std::span<const std::uint8_t> kawalek) {
    if (!watek_) {
      skrot_.update(kawalek);
      return;
    }
    while (!kawalek.empty()) {
      std::unique_lock lock(straz_);
      budzik_.wait(lock, [&] { return dodane_ - zabrane_ < pierscien_.size(); });
      const std::size_t poczatek = dodane_ % pierscien_.size();
      const std::size_t ile = std::min({kawalek.size(), pierscien_.size() - (dodane_ - zabrane_),
                                        pierscien_.size() - poczatek});
      lock.unlock();
      // Only this thread writes behind the free end; the digesting thread reads before it.
      std::memcpy(pierscien_.data() + poczatek, kawalek.data(), ile);
      lock.lock();
      dodane_ += ile;
      lock.unlock();
      budzik_.notify_all();
      kawalek = kawalek.subspan(ile);
    }
  }

  std::array<std::uint8_t, 32> wynik() {
    zatrzymaj();
    return skrot_.finish();
  }

 private:
  static constexpr std::size_t ROZMIAR_PIERSCIENIA = 4u << 20;
  static constexpr std::size_t KES = 1u << 20;
  static constexpr std::size_t STOS_WATKU = 256u << 10;

  bool licz() {
    for (;;) {
      std::unique_lock lock(straz_);
      budzik_.wait(lock, [&] { return dodane_ > zabrane_ || koniec_; });
      if (dodane_ == zabrane_) return true;  // the end, and all of it digested
      const std::size_t poczatek = zabrane_ % pierscien_.size();
      const std::size_t ile = std::min({dodane_ - zabrane_, pierscien_.size() - poczatek, KES});
      lock.unlock();
      skrot_.update({pierscien_.data() + poczatek, ile});
      lock.lock();
      zabrane_ += ile;
      lock.unlock();
      budzik_.notify_all();
    }
  }

  void zatrzymaj() {
    if (!watek_) return;
    {
      std::lock_guard lock(straz_);
      koniec_ = true;
    }
    budzik_.notify_all();
    (void)watek_->join();
    watek_.reset();
  }

  platform::Sha256 skrot_;
  std::vector<std::uint8_t> pierscien_;
  std::mutex straz_;
  std::condition_variable budzik_;
  std::uint64_t dodane_ = 0, zabrane_ = 0;
  bool koniec_ = false;
  std::optional<platform::JoinableThread<bool>> watek_;
};

// Steps 10 to 14 with the whole file in memory until every test has passed.
WynikSprawdzenia pobierz_do_bufora(platform::HttpClient& klient, const platform::Url& adres, const Wydanie& wydanie,
                                   std::filesystem::path cel) {
  platform::ByteBuffer bufor;
  bool zarezerwowany = false;
  std::optional<NiepowodzenieAktualizacji> blad_pobierania;
  platform::HttpRequest zadanie;
  zadanie.timeout = LIMIT_CZASU_POBIERANIA;
  auto odebrane = klient.get(adres, zadanie, [&](std::span<const std::uint8_t> kawalek) {
    if (!zarezerwowany) {
      auto miejsce = platform::ByteBuffer::reserve(wydanie.rozmiar);
      if (!miejsce) {
        blad_pobierania = NiepowodzenieAktualizacji{RodzajNiepowodzenia::BrakPamieciNaPlik, std::to_string(wydanie.rozmiar)};
        return platform::BodyStep::Stop;
      }
      bufor = std::move(*miejsce);
      zarezerwowany = true;
    }
    if (!bufor.append(kawalek)) {
      blad_pobierania = NiepowodzenieAktualizacji{RodzajNiepowodzenia::PlikWiekszyNizWManifescie, {}};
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
  if (bufor.size() != wydanie.rozmiar) return niepowodzenie(RodzajNiepowodzenia::PlikNieZgadzaSie);
  if (szesnastkowo(platform::sha256_digest(bufor.bytes())) != platform::ascii_lower(wydanie.sha256))
    return niepowodzenie(RodzajNiepowodzenia::PlikNieZgadzaSie);

  // 14. Written in one piece, as a file of its own: nothing that was at that name is followed
  // or kept.
  if (auto zapis = platform::write_new_program_file(cel, bufor.data(), bufor.size()); !zapis)
    return niepowodzenie(RodzajNiepowodzenia::BladSystemu, std::move(zapis.error().text));
  return std::optional<Pobranie>{Pobranie{wydanie.wersja, std::move(cel)}};
}

WynikSprawdzenia sprawdz_i_pobierz_bez_strazy(const std::shared_ptr<shell::Window>& okno,
                                              const ZrodloSciezkiProgramu& sciezka);

}  // namespace

void pokaz_pobieranie_wersji(const std::shared_ptr<shell::Window>& okno, std::string_view wersja) {
  if (!okno) return;
  std::string skrypt = "window.pobieranieWersji && window.pobieranieWersji('";
  for (char c : wersja)
    if (c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) skrypt += c;
  skrypt += "')";
  (void)okno->evaluate_script(std::move(skrypt));
}

WynikSprawdzenia sprawdz_i_pobierz(const std::shared_ptr<shell::Window>& okno, const ZrodloSciezkiProgramu& sciezka) {
  // Whatever the server sends, a failure to allocate is one failure of the check.
  try {
    return sprawdz_i_pobierz_bez_strazy(okno, sciezka);
  } catch (const std::bad_alloc&) {
    return niepowodzenie(RodzajNiepowodzenia::BladSystemu, platform::io_error_text(std::make_error_code(std::errc::not_enough_memory)));
  }
}

namespace {

WynikSprawdzenia sprawdz_i_pobierz_bez_strazy(const std::shared_ptr<shell::Window>& okno,
                                              const ZrodloSciezkiProgramu& sciezka) {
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
  // as they arrive and are digested on the way, so the transfer, the digest and the write
  // overlap; elsewhere they wait in memory as the buffer route has it.
  auto bez_nazwy = platform::UnnamedFile::create(cel.parent_path());
  if (!bez_nazwy) return pobierz_do_bufora(*klient, *adres, wydanie, std::move(cel));

  SkrotWTle skrot;
  std::uint64_t odebrano = 0;
  std::optional<NiepowodzenieAktualizacji> blad_pobierania;
  std::optional<std::string> blad_zapisu;
  platform::HttpRequest zadanie;
  zadanie.timeout = LIMIT_CZASU_POBIERANIA;
  auto odebrane = klient->get(*adres, zadanie, [&](std::span<const std::uint8_t> kawalek) {
    if (kawalek.size() > wydanie.rozmiar - odebrano) {
      blad_pobierania = NiepowodzenieAktualizacji{RodzajNiepowodzenia::PlikWiekszyNizWManifescie, {}};
      return platform::BodyStep::Stop;
    }
    odebrano += kawalek.size();
    skrot.dodaj(kawalek);
    // A failed write is told only after the tests on size and digest, as a write at the end
    // would have been; the bytes still arrive and are digested.
    if (!blad_zapisu)
      if (auto ok = bez_nazwy->write(kawalek); !ok) blad_zapisu = ok.error().text;
    return platform::BodyStep::Continue;
  });
  if (!odebrane) {
    if (odebrane.error().kind == platform::HttpErrorKind::Stopped && blad_pobierania)
      return platform::unexpected(std::move(*blad_pobierania));
    return niepowodzenie(RodzajNiepowodzenia::BladHttp, platform::http_error_text(odebrane.error()));
  }
  if (odebrano != wydanie.rozmiar) return niepowodzenie(RodzajNiepowodzenia::PlikNieZgadzaSie);
  if (szesnastkowo(skrot.wynik()) != platform::ascii_lower(wydanie.sha256)) return niepowodzenie(RodzajNiepowodzenia::PlikNieZgadzaSie);
  if (blad_zapisu) return niepowodzenie(RodzajNiepowodzenia::BladSystemu, std::move(*blad_zapisu));
  if (auto ok = bez_nazwy->link_as_program_file(cel); !ok)
    return niepowodzenie(RodzajNiepowodzenia::BladSystemu, std::move(ok.error().text));

  // 15. The verified ".new" file, ready to take the program's place.
  return std::optional<Pobranie>{Pobranie{wydanie.wersja, std::move(cel)}};
}

}  // namespace

}  // namespace quorvanta
