// This build's icon layer: the program's icon resource is the compiled-in ICO file, and icons and
// bitmaps are objects of the layer, each behind a handle, until released.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <variant>
#include <vector>

#include "konfiguracja/ikona.h"

namespace quorvanta {

namespace {

// What an icon size metric gives on a desktop without one (SM_CXICON's usual value).
constexpr int ROZMIAR_IKONY_SYSTEMU = 32;
// Caps the decoded PNG at 256 pixels a side, so one buffer is at most 256 * 256 * 4 = 262144
// bytes.
constexpr std::uint32_t NAJWIEKSZY_OBRAZ_ICO = 256;

// A decoded or scaled image. The channel order depends on the holder: Ikona keeps RGBA and Bitmapa
// keeps BGRA.
struct Obraz {
  std::uint32_t szerokosc = 0, wysokosc = 0;
  std::vector<std::uint8_t> piksele;  // 4 bytes a pixel, rows from top to bottom
};

// One directory record: its size in pixels and a view into the file's bytes.
struct WpisIco {
  std::uint32_t szerokosc = 0, wysokosc = 0;
  std::span<const std::uint8_t> dane;
};

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ICONDIR and its ICONDIRENTRY records; entries whose data lies outside the file are skipped.
std::vector<WpisIco> katalog_ico(std::span<const std::uint8_t> plik) {
  std::vector<WpisIco> wpisy;
  // Only a file whose reserved word is 0 and whose type is 1 has icon records; anything else gives
  // an empty list.
  if (plik.size() < 6 || le16(&plik[0]) != 0 || le16(&plik[2]) != 1) return wpisy;
  const std::size_t liczba = le16(&plik[4]);
  // Stops early when the header's count would run past the file, so a short file yields fewer
  // records.
  for (std::size_t i = 0; i < liczba && 6 + 16 * (i + 1) <= plik.size(); ++i) {
    const std::uint8_t* w = &plik[6 + 16 * i];
    const std::size_t rozmiar = le32(w + 8), poczatek = le32(w + 12);
    // The check is written so the sum cannot overflow. For example, a 1000-byte file with offset
    // 900 and size 200 fails because 200 > 100, and the record is skipped.
    if (poczatek > plik.size() || rozmiar > plik.size() - poczatek) continue;
    // A stored width or height of 0 means 256.
    wpisy.push_back({w[0] == 0 ? 256u : w[0], w[1] == 0 ? 256u : w[1], plik.subspan(poczatek, rozmiar)});
  }
  return wpisy;
}

// Frees libpng's read state on every return path of dekoduj_png, including a failed read.
struct ObrazPng {
  png_image obraz{};
  ObrazPng() { obraz.version = PNG_IMAGE_VERSION; }
  ~ObrazPng() { png_image_free(&obraz); }
  ObrazPng(const ObrazPng&) = delete;
  ObrazPng& operator=(const ObrazPng&) = delete;
};

// A PNG image as RGBA; nothing for anything else (the icon file stores its images as PNG).
std::optional<Obraz> dekoduj_png(std::span<const std::uint8_t> dane) {
  static constexpr std::uint8_t SYGNATURA[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (dane.size() < 8 || std::memcmp(dane.data(), SYGNATURA, 8) != 0) return std::nullopt;
  ObrazPng png;
  if (!png_image_begin_read_from_memory(&png.obraz, dane.data(), dane.size())) return std::nullopt;
  // Rejects empty images and images over 256 a side before any pixel buffer is sized.
  if (png.obraz.width == 0 || png.obraz.height == 0 || png.obraz.width > NAJWIEKSZY_OBRAZ_ICO ||
      png.obraz.height > NAJWIEKSZY_OBRAZ_ICO)
    return std::nullopt;
  // Set after begin_read, so that finish_read converts whatever the file holds to 8-bit RGBA.
  png.obraz.format = PNG_FORMAT_RGBA;
  Obraz wynik{png.obraz.width, png.obraz.height, {}};
  wynik.piksele.resize(PNG_IMAGE_SIZE(png.obraz));
  if (!png_image_finish_read(&png.obraz, nullptr, wynik.piksele.data(), 0, nullptr)) return std::nullopt;
  return wynik;
}

// Area average; colour weighted by alpha so transparent pixels do not darken the edges.
Obraz skaluj(const Obraz& z, std::uint32_t szerokosc, std::uint32_t wysokosc) {
  // A same-size request returns an unchanged copy.
  if (z.szerokosc == szerokosc && z.wysokosc == wysokosc) return z;
  Obraz wynik{szerokosc, wysokosc, std::vector<std::uint8_t>(std::size_t{szerokosc} * wysokosc * 4)};
  // Each target pixel covers a source rectangle of kx by ky. Scaling 48 to 32 gives kx = 1.5, so
  // target x = 1 covers source 1.5 to 3: column 1 with weight 0.5 and column 2 with weight 1.
  const double kx = double(z.szerokosc) / szerokosc, ky = double(z.wysokosc) / wysokosc;
  for (std::uint32_t y = 0; y < wysokosc; ++y) {
    const double y0 = y * ky, y1 = (y + 1) * ky;
    for (std::uint32_t x = 0; x < szerokosc; ++x) {
      const double x0 = x * kx, x1 = (x + 1) * kx;
      double suma[4] = {0, 0, 0, 0}, waga = 0;
      // The bound is clamped to the source height so a rounded-up edge never reads past the last
      // row.
      for (auto sy = static_cast<std::uint32_t>(y0); sy < std::min<double>(std::ceil(y1), z.wysokosc); ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (auto sx = static_cast<std::uint32_t>(x0); sx < std::min<double>(std::ceil(x1), z.szerokosc); ++sx) {
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::uint8_t* p = &z.piksele[(std::size_t{sy} * z.szerokosc + sx) * 4];
          // Colour is summed premultiplied by alpha, and alpha is summed on its own.
          for (int c = 0; c < 3; ++c) suma[c] += w * p[3] * p[c];
          suma[3] += w * p[3];
          waga += w;
        }
      }
      std::uint8_t* q = &wynik.piksele[(std::size_t{y} * szerokosc + x) * 4];
      // Averaging an opaque red pixel and a fully transparent black one gives colour 255, 0, 0,
      // not a darkened 128.
      for (int c = 0; c < 3; ++c) q[c] = suma[3] > 0 ? static_cast<std::uint8_t>(std::lround(suma[c] / suma[3])) : 0;
      // In that same example, alpha is 255 * 0.5 / 1, which rounds to 128.
      q[3] = waga > 0 ? static_cast<std::uint8_t>(std::lround(suma[3] / waga)) : 0;
    }
  }
  return wynik;
}

// Each kind of object in the layer is released only by its own function, which the variant's type
// decides.
struct Ikona {
  Obraz rgba;
};
struct Bitmapa {
  Obraz bgra;
};
struct KontekstPamieci {};
using Obiekt = std::variant<Ikona, Bitmapa, KontekstPamieci>;

// Serves one module, handle 1, with one icon resource. Objects get handles counting up from 2, and
// a failure gives an empty handle.
class WarstwaIkonIco final : public WarstwaIkon {
 public:
  explicit WarstwaIkonIco(std::span<const std::uint8_t> plik) : plik_(plik) {}

  int metryka_systemowa(Metryka) override { return ROZMIAR_IKONY_SYSTEMU; }

  Uchwyt uchwyt_modulu() override { return MODUL; }

  Uchwyt wczytaj_ikone(Uchwyt modul, std::uint16_t zasob, int szerokosc, int wysokosc) override {
    // Only the program's own module and icon id are served, at a positive size.
    if (modul != MODUL || zasob != ID_IKONY_PROGRAMU || szerokosc < 1 || wysokosc < 1) return {};
    const auto w = static_cast<std::uint32_t>(szerokosc), h = static_cast<std::uint32_t>(wysokosc);
    auto wpisy = katalog_ico(plik_);
    if (wpisy.empty()) return {};
    // The image of the size asked for, else the smallest larger one, else the largest.
    auto pole = [](const WpisIco& e) { return std::uint64_t{e.szerokosc} * e.wysokosc; };
    const WpisIco* wybrany = nullptr;
    for (const auto& e : wpisy) {
      if (e.szerokosc == w && e.wysokosc == h) {
        wybrany = &e;
        break;
      }
      // For a 48x48 request with images of 16, 32, 64 and 256, the 64 image wins: it is the
      // smallest that is large enough, and it is scaled down to 48.
      if (e.szerokosc >= w && e.wysokosc >= h && (!wybrany || pole(e) < pole(*wybrany))) wybrany = &e;
    }
    // Reached when every image is too small. The list is known to be non-empty here, and the
    // largest image is scaled up.
    if (!wybrany) wybrany = &*std::max_element(wpisy.begin(), wpisy.end(), [&](auto& a, auto& b) { return pole(a) < pole(b); });
    auto obraz = dekoduj_png(wybrany->dane);
    if (!obraz) return {};
    // The icon is kept at exactly the size asked for.
    return dodaj(Ikona{skaluj(*obraz, w, h)});
  }

  std::optional<CzesciIkony> informacje_ikony(Uchwyt ikona) override {
    auto* i = znajdz<Ikona>(ikona);
    if (!i) return std::nullopt;
    // Colour becomes BGRA by swapping bytes 0 and 2. The mask copies the same size and then gets
    // overwritten.
    Obraz kolor = i->rgba, maska = i->rgba;
    for (std::size_t p = 0; p < kolor.piksele.size(); p += 4) {
      std::swap(kolor.piksele[p], kolor.piksele[p + 2]);
      // The AND mask: white (1) where the icon is transparent, black (0) where it shows.
      const std::uint8_t bit = i->rgba.piksele[p + 3] == 0 ? 0xFF : 0x00;
      maska.piksele[p] = maska.piksele[p + 1] = maska.piksele[p + 2] = bit;
      // Mask alpha is cleared.
      maska.piksele[p + 3] = 0;
    }
    CzesciIkony czesci;
    // Two new handles, each to be released with usun_obiekt. The icon's own handle stays valid.
    czesci.maska = dodaj(Bitmapa{std::move(maska)});
    czesci.kolor = dodaj(Bitmapa{std::move(kolor)});
    return czesci;
  }

  Uchwyt utworz_kontekst_pamieci() override { return dodaj(KontekstPamieci{}); }

  int odczytaj_linie(Uchwyt kontekst, Uchwyt bitmapa, std::uint32_t pierwsza, std::uint32_t liczba,
                     std::span<std::uint8_t> bufor, NaglowekBitmapy& naglowek) override {
    auto* b = znajdz<Bitmapa>(bitmapa);
    if (!znajdz<KontekstPamieci>(kontekst) || !b) return 0;
    // Only the layout the bitmaps have: 32 bits, uncompressed, the bitmap's own size.
    const std::int64_t wysokosc = naglowek.wysokosc;
    // Accepts only a 40-byte header of one plane, 32 bits and BI_RGB, whose width and absolute
    // height equal the bitmap's.
    if (naglowek.rozmiar != 40 || naglowek.plaszczyzny != 1 || naglowek.bity_na_piksel != 32 ||
        naglowek.kompresja != BI_RGB || naglowek.szerokosc != static_cast<std::int64_t>(b->bgra.szerokosc) ||
        (wysokosc < 0 ? -wysokosc : wysokosc) != static_cast<std::int64_t>(b->bgra.wysokosc))
      return 0;
    const std::uint32_t h = b->bgra.wysokosc;
    if (pierwsza >= h) return 0;
    // Clamps to the rows that exist. With h = 32, pierwsza = 30 and liczba = 10, two lines are
    // copied.
    const std::uint32_t linie = std::min(liczba, h - pierwsza);
    const std::size_t dlugosc_linii = std::size_t{b->bgra.szerokosc} * 4;
    // A buffer too small for every line copies nothing and returns 0.
    if (bufor.size() < linie * dlugosc_linii) return 0;
    for (std::uint32_t i = 0; i < linie; ++i) {
      // Top-down rows for a negative height, bottom-up ones otherwise.
      const std::uint32_t wiersz = wysokosc < 0 ? pierwsza + i : h - 1 - (pierwsza + i);
      // Rows are copied byte for byte in BGRA, without conversion.
      std::memcpy(&bufor[i * dlugosc_linii], &b->bgra.piksele[wiersz * dlugosc_linii], dlugosc_linii);
    }
    return static_cast<int>(linie);
  }

  // A handle of another kind, or an unknown one, is ignored here and in the two releasers below.
  void usun_kontekst(Uchwyt kontekst) override { usun<KontekstPamieci>(kontekst); }
  void usun_obiekt(Uchwyt obiekt) override { usun<Bitmapa>(obiekt); }
  void zniszcz_ikone(Uchwyt ikona) override { usun<Ikona>(ikona); }

 private:
  static constexpr Uchwyt MODUL{1};

  Uchwyt dodaj(Obiekt obiekt) {
    // Handles only grow, so a released handle is never given out again.
    const Uchwyt u{nastepny_++};
    obiekty_.emplace(u, std::move(obiekt));
    return u;
  }
  template <class T>
  T* znajdz(Uchwyt u) {
    auto it = obiekty_.find(u);
    // Null when the handle is unknown or names an object of another kind.
    return it == obiekty_.end() ? nullptr : std::get_if<T>(&it->second);
  }
  template <class T>
  void usun(Uchwyt u) {
    if (znajdz<T>(u)) obiekty_.erase(u);
  }

  std::span<const std::uint8_t> plik_;
  std::map<Uchwyt, Obiekt> obiekty_;
  std::uintptr_t nastepny_ = 2;
};

}  // namespace

// Reads each PNG's size from its IHDR header without decoding. It keeps square images of at least
// 32 whose size matches their directory record, and copies their bytes.
std::vector<shell::ThemeIcon> obrazy_ikony_od_32(std::span<const std::uint8_t> plik_ico) {
  static constexpr std::uint8_t PODPIS_PNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto be32 = [](const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  std::vector<shell::ThemeIcon> obrazy;
  for (const auto& wpis : katalog_ico(plik_ico)) {
    // Signature, then the IHDR chunk's length, type, width and height.
    const auto& d = wpis.dane;
    // The first 24 bytes hold the 8-byte signature, the chunk length, "IHDR", then width and
    // height as big-endian words.
    if (d.size() < 24 || !std::equal(std::begin(PODPIS_PNG), std::end(PODPIS_PNG), d.begin()) ||
        std::memcmp(&d[12], "IHDR", 4) != 0)
      continue;
    const std::uint32_t szerokosc = be32(&d[16]), wysokosc = be32(&d[20]);
    if (szerokosc != wysokosc || szerokosc < 32 || szerokosc != wpis.szerokosc || wysokosc != wpis.wysokosc) continue;
    obrazy.push_back({szerokosc, std::vector<std::uint8_t>(d.begin(), d.end())});
  }
  return obrazy;
}

// The layer keeps only a view of the ICO bytes, so they must outlive it.
std::unique_ptr<WarstwaIkon> utworz_warstwe_ikon(std::span<const std::uint8_t> plik_ico) {
  return std::make_unique<WarstwaIkonIco>(plik_ico);
}

}  // namespace quorvanta
