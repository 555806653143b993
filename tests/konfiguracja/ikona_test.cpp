/*
 * Tests load_window_icon and wczytaj_domyslna_ikone against two icon layers. SztucznaWarstwa
 * scripts each platform call: metrics, module handle, icon load, icon parts, memory device
 * context, line reads and the three release calls. It logs arguments it rejects in bledy and
 * tracks every handle it hands out in zywe, so each test can end with sprawdz_sprzatanie to
 * require that nothing was leaked or released twice. The second half drives the build's own layer
 * from utworz_warstwe_ikon over the bytes of ikona_programu. It decodes the icons/ PNG files with
 * libpng for comparison and wraps the layer in ZMetrykami to request other sizes.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "konfiguracja/ikona.h"

namespace quorvanta {
namespace {

using Piksele = std::vector<std::uint8_t>;

// Pixels of an icon, 4 bytes each in the bitmap's order (blue, green, red, alpha).
Piksele powtorz(std::size_t liczba, std::array<std::uint8_t, 4> piksel) {
  // Builds liczba copies of one 4-byte pixel, so liczba 0 gives an empty vector and powtorz(2,
  // {1,2,3,4}) gives {1,2,3,4,1,2,3,4}.
  Piksele p;
  for (std::size_t i = 0; i < liczba; ++i) p.insert(p.end(), piksel.begin(), piksel.end());
  return p;
}

// A scripted icon layer that checks each call's arguments and counts every live handle.
class SztucznaWarstwa final : public WarstwaIkon {
 public:
  // Returned as the system icon width and height; the first test sets them to 0 or below to check
  // the fallback to 32.
  int metryka_x = 32, metryka_y = 32;
  // The failure table sets this to 0 and to all ones; wczytaj_ikone would still accept such a
  // handle, so the expected failure has to come from the code under test.
  Uchwyt modul{0x1000};
  // Switches for the failure table: no icon resource, failing icon info, and an icon without a
  // colour or a mask bitmap.
  bool jest_zasob = true;
  bool informacje_dzialaja = true;
  bool jest_kolor = true;
  bool jest_maska = true;
  // The bitmaps' pixels at the loaded size; empty means "the same 4 bytes everywhere".
  std::function<Piksele(std::size_t)> kolor = [](std::size_t n) { return powtorz(n, {0x10, 0x20, 0x30, 0xFF}); };
  std::function<Piksele(std::size_t)> maska = [](std::size_t n) { return powtorz(n, {0, 0, 0, 0}); };
  int brak_linii_koloru = 0, brak_linii_maski = 0;  // lines short in a read

  // Size of the last successful load; the line-read checks compare the header and buffer against
  // it.
  int szerokosc_wczytana = 0, wysokosc_wczytana = 0;
  int odczyty_koloru = 0, odczyty_maski = 0;
  std::set<std::uintptr_t> zywe;  // icons, bitmaps and device contexts not yet released
  std::vector<std::string> bledy;  // calls made with wrong arguments

  int metryka_systemowa(Metryka m) override { return m == Metryka::SzerokoscIkony ? metryka_x : metryka_y; }
  Uchwyt uchwyt_modulu() override { return modul; }
  Uchwyt wczytaj_ikone(Uchwyt m, std::uint16_t zasob, int w, int h) override {
    if (m != modul) bledy.push_back("LoadImage: wrong module");
    // Only the program icon's id loads; any other id, or a cleared jest_zasob, yields an empty
    // handle and adds nothing to zywe.
    if (zasob != ID_IKONY_PROGRAMU || !jest_zasob) return {};
    szerokosc_wczytana = w;
    wysokosc_wczytana = h;
    // The new handle is kept for the informacje_ikony check and put in zywe, so it must later go
    // through zniszcz_ikone.
    return ikona_ = nowy();
  }
  std::optional<CzesciIkony> informacje_ikony(Uchwyt i) override {
    if (i != ikona_) bledy.push_back("GetIconInfo: not the icon");
    if (!informacje_dzialaja) return std::nullopt;
    CzesciIkony c;
    // Each part is a fresh live handle the caller must release; a missing part stays default in
    // CzesciIkony, which is how the monochrome cases present an icon with no colour bitmap.
    if (jest_maska) c.maska = maska_ = nowy();
    if (jest_kolor) c.kolor = kolor_ = nowy();
    return c;
  }
  Uchwyt utworz_kontekst_pamieci() override { return kontekst_ = nowy(); }
  int odczytaj_linie(Uchwyt dc, Uchwyt bitmapa, std::uint32_t pierwsza, std::uint32_t liczba,
                     std::span<std::uint8_t> bufor, NaglowekBitmapy& n) override {
    // Also rejects a context that was already deleted, so reads must happen before usun_kontekst.
    if (dc != kontekst_ || !zywe.count(static_cast<std::uintptr_t>(dc))) bledy.push_back("GetDIBits: no device context");
    // Requires a 40-byte header asking for 32-bit uncompressed top-down rows at the loaded size; a
    // 32 x 32 icon must send wysokosc -32.
    if (n.rozmiar != 40 || n.szerokosc != szerokosc_wczytana || n.wysokosc != -wysokosc_wczytana ||
        n.plaszczyzny != 1 || n.bity_na_piksel != 32 || n.kompresja != BI_RGB || n.rozmiar_obrazu != 0 ||
        n.pikseli_na_metr_x != 0 || n.pikseli_na_metr_y != 0 || n.uzyte_kolory != 0 || n.wazne_kolory != 0)
      bledy.push_back("GetDIBits: header");
    if (pierwsza != 0 || liczba != static_cast<std::uint32_t>(wysokosc_wczytana)) bledy.push_back("GetDIBits: lines");
    const std::size_t n_pikseli = std::size_t(szerokosc_wczytana) * wysokosc_wczytana;
    if (bufor.size() != n_pikseli * 4) bledy.push_back("GetDIBits: buffer size");
    // The buffer must be exactly width x height x 4 bytes and zeroed, e.g. 4096 bytes at 32 x 32.
    if (std::any_of(bufor.begin(), bufor.end(), [](auto b) { return b != 0; })) bledy.push_back("GetDIBits: buffer not zeroed");
    int brak;
    Piksele p;
    // A bitmap matches only its own remembered handle and only while that handle is non-empty.
    if (bitmapa == kolor_ && !brak_uchwytu(bitmapa)) {
      ++odczyty_koloru;
      p = kolor(n_pikseli);
      brak = brak_linii_koloru;
    } else if (bitmapa == maska_ && !brak_uchwytu(bitmapa)) {
      ++odczyty_maski;
      p = maska(n_pikseli);
      brak = brak_linii_maski;
    } else {
      // Any other bitmap reads zero lines and copies nothing.
      return 0;
    }
    // Scripted pixels shorter than the buffer leave the rest at zero; longer ones are cut to the
    // buffer.
    std::copy_n(p.begin(), std::min(p.size(), bufor.size()), bufor.begin());
    // Reports short reads: with brak_linii_koloru 1 and height 32 it returns 31, and a value equal
    // to the height returns 0.
    return wysokosc_wczytana - brak;
  }
  void usun_kontekst(Uchwyt u) override { zwolnij(u, "DeleteDC"); }
  void usun_obiekt(Uchwyt u) override { zwolnij(u, "DeleteObject"); }
  void zniszcz_ikone(Uchwyt u) override { zwolnij(u, "DestroyIcon"); }

 private:
  // Handles count up from 0x2000, so each one is distinct and nonzero.
  Uchwyt nowy() {
    zywe.insert(nastepny_);
    return Uchwyt{nastepny_++};
  }
  // Releasing a handle that is unknown or already released is logged under the platform call's
  // name.
  void zwolnij(Uchwyt u, const char* funkcja) {
    if (!zywe.erase(static_cast<std::uintptr_t>(u))) bledy.push_back(std::string(funkcja) + ": not a live handle");
  }
  std::uintptr_t nastepny_ = 0x2000;
  Uchwyt ikona_{}, kolor_{}, maska_{}, kontekst_{};
};

void sprawdz_sprzatanie(const SztucznaWarstwa& w) {
  EXPECT_TRUE(w.zywe.empty()) << w.zywe.size() << " handles left";
  // front() runs only when the expectation fails, because gtest streams the message only then.
  EXPECT_TRUE(w.bledy.empty()) << w.bledy.front();
}

// Each metric of 0 or below becomes 32 independently, while 1 and larger values pass through
// unchanged.
TEST(IkonaOkna, RozmiarZMetrykKazdyPonizejJednegoToTrzydziesciDwa) {
  struct Przypadek {
    int x, y;
    std::uint32_t szerokosc, wysokosc;
  };
  for (auto p : {Przypadek{0, 0, 32, 32}, Przypadek{0, 48, 32, 48}, Przypadek{48, 0, 48, 32},
                 Przypadek{-7, 20, 32, 20}, Przypadek{1, 1, 1, 1}, Przypadek{24, 16, 24, 16}}) {
    SCOPED_TRACE(std::to_string(p.x) + " x " + std::to_string(p.y));
    SztucznaWarstwa w;
    w.metryka_x = p.x;
    w.metryka_y = p.y;
    auto ikona = load_window_icon(w);
    ASSERT_TRUE(ikona.has_value()) << ikona.error().text;
    EXPECT_EQ(ikona->width, p.szerokosc);
    EXPECT_EQ(ikona->height, p.wysokosc);
    EXPECT_EQ(ikona->rgba.size(), std::size_t{p.szerokosc} * p.wysokosc * 4);
    EXPECT_EQ(w.szerokosc_wczytana, static_cast<int>(p.szerokosc));
    EXPECT_EQ(w.wysokosc_wczytana, static_cast<int>(p.wysokosc));
    sprawdz_sprzatanie(w);
  }
}

TEST(IkonaOkna, NiebieskiZielonyCzerwonyAlfaStajeSieCzerwonymZielonymNiebieskimAlfa) {
  SztucznaWarstwa w;
  w.metryka_x = 2;
  w.metryka_y = 1;
  // Two pixels, the second with alpha 4; any nonzero alpha means the mask is never read.
  w.kolor = [](std::size_t) { return Piksele{0x10, 0x20, 0x30, 0xFF, 0x01, 0x02, 0x03, 0x04}; };
  auto ikona = load_window_icon(w);
  ASSERT_TRUE(ikona.has_value());
  // Blue and red swap within each pixel: 10 20 30 FF becomes 30 20 10 FF.
  EXPECT_EQ(ikona->rgba, (Piksele{0x30, 0x20, 0x10, 0xFF, 0x03, 0x02, 0x01, 0x04}));
  EXPECT_EQ(w.odczyty_maski, 0);
  sprawdz_sprzatanie(w);
}

TEST(IkonaOkna, BezZadnejAlfyPrzezroczystoscZMaski) {
  SztucznaWarstwa w;
  w.metryka_x = 4;
  w.metryka_y = 1;
  // Every alpha byte is 0, which sends the loader to the mask.
  w.kolor = [](std::size_t) { return Piksele{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}; };
  // Black shows the pixel, white hides it; only the first byte decides.
  w.maska = [](std::size_t) { return Piksele{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 1, 0, 0, 0}; };
  auto ikona = load_window_icon(w);
  ASSERT_TRUE(ikona.has_value());
  // Mask pixel 0 starts with 0 and gives 255, pixel 1 starts with FF and gives 0, pixel 2 starts
  // with 0 and gives 255 despite its other FF bytes, and pixel 3 starts with 1 and gives 0.
  EXPECT_EQ(ikona->rgba, (Piksele{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255, 12, 11, 10, 0}));
  EXPECT_EQ(w.odczyty_maski, 1);
  sprawdz_sprzatanie(w);
}

// A single alpha of 1 among zeros keeps all read alphas, even under an all-white mask.
TEST(IkonaOkna, JednaNiezerowaAlfaZostawiaKazdaAlfeJakPrzeczytana) {
  SztucznaWarstwa w;
  w.metryka_x = 3;
  w.metryka_y = 1;
  w.kolor = [](std::size_t) { return Piksele{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 1}; };
  w.maska = [](std::size_t) { return powtorz(3, {0xFF, 0xFF, 0xFF, 0}); };
  auto ikona = load_window_icon(w);
  ASSERT_TRUE(ikona.has_value());
  EXPECT_EQ(ikona->rgba, (Piksele{3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 1}));
  EXPECT_EQ(w.odczyty_maski, 0);
  sprawdz_sprzatanie(w);
}

TEST(IkonaOkna, KazdeNiepowodzenieDajeBrakIkonyIZwalniaWszystko) {
  struct Przypadek {
    const char* nazwa;
    std::function<void(SztucznaWarstwa&)> ustaw;
  };
  // Each entry breaks one step. Every entry must give no icon from both entry points and still
  // release every handle created before the failure.
  const Przypadek przypadki[] = {
      {"no module", [](auto& w) { w.modul = Uchwyt{0}; }},
      {"module all ones", [](auto& w) { w.modul = Uchwyt{~std::uintptr_t{0}}; }},
      {"no icon resource", [](auto& w) { w.jest_zasob = false; }},
      {"GetIconInfo fails", [](auto& w) { w.informacje_dzialaja = false; }},
      {"monochrome", [](auto& w) { w.jest_kolor = false; }},
      {"monochrome without a mask", [](auto& w) { w.jest_kolor = w.jest_maska = false; }},
      {"colour read short", [](auto& w) { w.brak_linii_koloru = 1; }},
      {"colour read fails", [](auto& w) { w.brak_linii_koloru = 32; }},
      {"mask read short",
       [](auto& w) {
         // Zero alpha forces the mask read, so the short mask read is reached.
         w.kolor = [](std::size_t n) { return powtorz(n, {1, 2, 3, 0}); };
         w.brak_linii_maski = 1;
       }},
      {"no alpha and no mask",
       [](auto& w) {
         // Zero alpha with no mask bitmap leaves no source of transparency.
         w.kolor = [](std::size_t n) { return powtorz(n, {1, 2, 3, 0}); };
         w.jest_maska = false;
       }},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    SztucznaWarstwa w;
    p.ustaw(w);
    EXPECT_FALSE(load_window_icon(w).has_value());
    EXPECT_FALSE(wczytaj_domyslna_ikone(w).has_value());
    sprawdz_sprzatanie(w);
  }
}

TEST(IkonaOkna, IkonaJednobarwnaOdrzucanaZNazwy) {
  SztucznaWarstwa w;
  w.jest_kolor = false;
  auto ikona = load_window_icon(w);
  ASSERT_FALSE(ikona.has_value());
  EXPECT_EQ(ikona.error().text, "monochrome icons are not supported");
}

// --- this build's layer over the compiled-in icons/icon.ico ---

std::vector<std::uint8_t> plik(const std::filesystem::path& sciezka) {
  std::ifstream f(sciezka, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Rgba {
  std::uint32_t szerokosc = 0, wysokosc = 0;
  std::vector<std::uint8_t> piksele;
};

// Decodes PNG bytes to 8-bit RGBA with libpng's simplified API; on failure width and height stay
// 0, so the size assertions fail.
Rgba png_rgba(const std::vector<std::uint8_t>& dane) {
  png_image obraz{};
  obraz.version = PNG_IMAGE_VERSION;
  Rgba wynik;
  if (!png_image_begin_read_from_memory(&obraz, dane.data(), dane.size())) return wynik;
  obraz.format = PNG_FORMAT_RGBA;
  // With the RGBA format and the 0 row stride below, this is width x height x 4 bytes, e.g. 4096
  // for 32 x 32.
  wynik.piksele.resize(PNG_IMAGE_SIZE(obraz));
  if (png_image_finish_read(&obraz, nullptr, wynik.piksele.data(), 0, nullptr)) {
    wynik.szerokosc = obraz.width;
    wynik.wysokosc = obraz.height;
  }
  png_image_free(&obraz);
  return wynik;
}

// The real layer with other system metrics.
class ZMetrykami final : public WarstwaIkon {
 public:
  // Forwards every call to the wrapped layer except the two metrics, so the real layer serves any
  // requested size.
  ZMetrykami(WarstwaIkon& w, int x, int y) : w_(w), x_(x), y_(y) {}
  int metryka_systemowa(Metryka m) override { return m == Metryka::SzerokoscIkony ? x_ : y_; }
  Uchwyt uchwyt_modulu() override { return w_.uchwyt_modulu(); }
  Uchwyt wczytaj_ikone(Uchwyt m, std::uint16_t z, int w, int h) override { return w_.wczytaj_ikone(m, z, w, h); }
  std::optional<CzesciIkony> informacje_ikony(Uchwyt i) override { return w_.informacje_ikony(i); }
  Uchwyt utworz_kontekst_pamieci() override { return w_.utworz_kontekst_pamieci(); }
  int odczytaj_linie(Uchwyt dc, Uchwyt b, std::uint32_t p, std::uint32_t l, std::span<std::uint8_t> buf,
                     NaglowekBitmapy& n) override {
    return w_.odczytaj_linie(dc, b, p, l, buf, n);
  }
  void usun_kontekst(Uchwyt u) override { w_.usun_kontekst(u); }
  void usun_obiekt(Uchwyt u) override { w_.usun_obiekt(u); }
  void zniszcz_ikone(Uchwyt u) override { w_.zniszcz_ikone(u); }

 private:
  WarstwaIkon& w_;
  int x_, y_;
};

// QV_SOURCE_DIR is supplied by the build, so icons/ is read from the source tree.
const std::filesystem::path IKONY = std::filesystem::path(QV_SOURCE_DIR) / "icons";

TEST(WarstwaIkonProgramu, WkompilowanyPlikToIconsIconIcoZSzesciomaObrazamiPng) {
  auto ico = plik(IKONY / "icon.ico");
  auto wkompilowany = ikona_programu();
  ASSERT_EQ(std::vector<std::uint8_t>(wkompilowany.begin(), wkompilowany.end()), ico);
  // The 6-byte header plus six 16-byte directory entries must fit before any entry is read.
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  // Little-endian header words: type 1 marks an icon, and the image count must be exactly 6.
  EXPECT_EQ(ico[2] | ico[3] << 8, 1);
  ASSERT_EQ(ico[4] | ico[5] << 8, 6);
  const std::uint32_t rozmiary[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t* w = &ico[6 + 16 * i];
    auto le32 = [](const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; };
    // Entry bytes 8..11 hold the image's byte size and 12..15 its offset in the file; that range
    // is cut out and decoded as PNG.
    std::vector<std::uint8_t> dane(ico.begin() + le32(w + 12), ico.begin() + le32(w + 12) + le32(w + 8));
    auto obraz = png_rgba(dane);
    // Entries must appear in ascending size order, matching rozmiary.
    EXPECT_EQ(obraz.szerokosc, rozmiary[i]);
    EXPECT_EQ(obraz.wysokosc, rozmiary[i]);
    // Bytes 6..7 of each entry give the bit depth.
    EXPECT_EQ(w[6] | w[7] << 8, 32) << "bits per pixel";
  }
}

TEST(WarstwaIkonProgramu, LadujeIkoneProgramuWRozmiarze32ZKolorem32Bitowym) {
  auto warstwa = utworz_warstwe_ikon(ikona_programu());
  auto ikona = load_window_icon(*warstwa);
  ASSERT_TRUE(ikona.has_value()) << ikona.error().text;
  EXPECT_EQ(ikona->width, 32u);
  EXPECT_EQ(ikona->height, 32u);
  // The very pixels of the 32-pixel image, in red, green, blue, alpha order.
  auto oczekiwany = png_rgba(plik(IKONY / "32x32.png"));
  EXPECT_EQ(oczekiwany.szerokosc, 32u);
  // At 32 x 32 the loaded pixels must equal the decoded 32x32.png byte for byte.
  EXPECT_EQ(ikona->rgba, oczekiwany.piksele);
}

TEST(WarstwaIkonProgramu, InneRozmiaryZNajblizszegoWiekszegoObrazu) {
  struct Przypadek {
    int x, y;
  };
  // Covers one size at the smallest image, one between images, a non-square one, one above the
  // largest 256 image, and 1 x 1.
  for (auto p : {Przypadek{16, 16}, Przypadek{40, 40}, Przypadek{20, 30}, Przypadek{300, 300}, Przypadek{1, 1}}) {
    SCOPED_TRACE(std::to_string(p.x) + " x " + std::to_string(p.y));
    auto warstwa = utworz_warstwe_ikon(ikona_programu());
    ZMetrykami z(*warstwa, p.x, p.y);
    auto ikona = load_window_icon(z);
    ASSERT_TRUE(ikona.has_value()) << ikona.error().text;
    ASSERT_EQ(ikona->width, static_cast<std::uint32_t>(p.x));
    ASSERT_EQ(ikona->height, static_cast<std::uint32_t>(p.y));
    ASSERT_EQ(ikona->rgba.size(), std::size_t(p.x) * p.y * 4);
    // A 1 x 1 icon has no separate corner and middle, so only its size is checked.
    if (p.x < 16) continue;
    auto alfa = [&](int x, int y) { return ikona->rgba[(std::size_t(y) * p.x + x) * 4 + 3]; };
    // Pixel (x, y) sits at (y * width + x) * 4 in top-down rows, with alpha at offset 3; for 40 x
    // 40 this corner is pixel (0, 39).
    EXPECT_EQ(alfa(0, p.y - 1), 0) << "bottom-left corner is transparent";
    EXPECT_EQ(alfa(p.x / 2, p.y / 2), 255) << "the head's middle is opaque";
    // The head is grey: red, green and blue close to each other in the middle.
    const std::uint8_t* srodek = &ikona->rgba[(std::size_t(p.y / 2) * p.x + p.x / 2) * 4];
    // Compares red with blue; a difference of 24 or more fails.
    EXPECT_LT(std::abs(srodek[0] - srodek[2]), 24);
  }
}

TEST(WarstwaIkonProgramu, UszkodzonyAlboObcyZasobNieDajeIkony) {
  const auto ico = plik(IKONY / "icon.ico");
  static const std::uint8_t zly_katalog[] = {0, 0, 2, 0, 1, 0};  // a cursor file
  const std::vector<std::uint8_t> uciety(ico.begin(), ico.begin() + 200);
  // Empty bytes, a 6-byte type-2 header with no room for its entry, and the first 200 bytes of the
  // real file must each fail.
  for (auto dane : {std::span<const std::uint8_t>{}, std::span<const std::uint8_t>(zly_katalog),
                    std::span<const std::uint8_t>(uciety)}) {
    auto warstwa = utworz_warstwe_ikon(dane);
    EXPECT_FALSE(wczytaj_domyslna_ikone(*warstwa).has_value());
  }
  auto warstwa = utworz_warstwe_ikon(ikona_programu());
  // With valid data, a wrong resource id, a foreign module handle or an unknown icon handle still
  // give nothing.
  EXPECT_TRUE(brak_uchwytu(warstwa->wczytaj_ikone(warstwa->uchwyt_modulu(), ID_IKONY_PROGRAMU + 1, 32, 32)));
  EXPECT_TRUE(brak_uchwytu(warstwa->wczytaj_ikone(Uchwyt{12345}, ID_IKONY_PROGRAMU, 32, 32)));
  EXPECT_FALSE(warstwa->informacje_ikony(Uchwyt{12345}).has_value());
}

TEST(WarstwaIkonProgramu, MaskaJestBialaTamGdzieIkonaJestPrzezroczysta) {
  auto warstwa = utworz_warstwe_ikon(ikona_programu());
  Uchwyt ikona = warstwa->wczytaj_ikone(warstwa->uchwyt_modulu(), ID_IKONY_PROGRAMU, 32, 32);
  ASSERT_FALSE(brak_uchwytu(ikona));
  auto czesci = warstwa->informacje_ikony(ikona);
  ASSERT_TRUE(czesci.has_value());
  // Reads one 32 x 32 bitmap through its own device context; rows come top-down for a negative
  // height and bottom-up for a positive one.
  auto odczytaj = [&](Uchwyt bitmapa, std::int32_t wysokosc) {
    std::vector<std::uint8_t> bufor(32 * 32 * 4);
    NaglowekBitmapy n;
    n.rozmiar = 40;
    n.szerokosc = 32;
    n.wysokosc = wysokosc;
    n.plaszczyzny = 1;
    n.bity_na_piksel = 32;
    Uchwyt dc = warstwa->utworz_kontekst_pamieci();
    EXPECT_EQ(warstwa->odczytaj_linie(dc, bitmapa, 0, 32, bufor, n), 32);
    warstwa->usun_kontekst(dc);
    return bufor;
  };
  auto kolor = odczytaj(czesci->kolor, -32), maska = odczytaj(czesci->maska, -32);
  // The first byte of each mask pixel must be FF exactly where the colour alpha is 0, and 0
  // everywhere else.
  for (std::size_t i = 0; i < 32 * 32; ++i) EXPECT_EQ(maska[i * 4], kolor[i * 4 + 3] == 0 ? 0xFF : 0x00) << i;
  // A positive height reads the rows from the bottom up.
  auto od_dolu = odczytaj(czesci->kolor, 32);
  // The first 128 bytes, one 32-pixel row, of the bottom-up read equal the last row of the
  // top-down read.
  EXPECT_TRUE(std::equal(od_dolu.begin(), od_dolu.begin() + 128, kolor.end() - 128));
  // The test created the bitmaps and icon directly through the layer, so it releases them itself.
  warstwa->usun_obiekt(czesci->kolor);
  warstwa->usun_obiekt(czesci->maska);
  warstwa->zniszcz_ikone(ikona);
}

}  // namespace
}  // namespace quorvanta
