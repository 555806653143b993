/*
 * Loads the program's icon through the icon layer in a fixed order: size, module, icon, its
 * bitmaps, then pixels. The pixels are turned from blue, green, red, alpha into RGBA, with alpha
 * taken from the mask when the colour bitmap has none. Every handle taken from the layer after the
 * icon loads goes back through one release lambda before any return. wczytaj_domyslna_ikone keeps
 * only the image and drops the error.
 */
#include "konfiguracja/ikona.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quorvanta {

namespace {

constexpr int DOMYSLNY_ROZMIAR_IKONY = 32;

// Reads a bitmap as 32-bit pixels into a zero-filled buffer of width × height × 4 bytes (32 × 32
// gives 4096). The memory context is released before the line count is checked. Anything short of
// every row counts as a failure.
std::optional<std::vector<std::uint8_t>> odczytaj_piksele(WarstwaIkon& warstwa, Uchwyt bitmapa, int szerokosc,
                                                         int wysokosc) {
  std::vector<std::uint8_t> bufor(static_cast<std::size_t>(szerokosc) * static_cast<std::size_t>(wysokosc) * 4, 0);
  NaglowekBitmapy naglowek;
  naglowek.rozmiar = 40;
  naglowek.szerokosc = szerokosc;
  // A negative height asks for rows from top to bottom, so the buffer starts with the image's top
  // row.
  naglowek.wysokosc = -wysokosc;
  naglowek.plaszczyzny = 1;
  naglowek.bity_na_piksel = 32;
  naglowek.kompresja = BI_RGB;
  Uchwyt kontekst = warstwa.utworz_kontekst_pamieci();
  int linie = warstwa.odczytaj_linie(kontekst, bitmapa, 0, static_cast<std::uint32_t>(wysokosc), bufor, naglowek);
  warstwa.usun_kontekst(kontekst);
  if (linie != wysokosc) return std::nullopt;
  return bufor;
}

}  // namespace

platform::Expected<shell::Image> load_window_icon(WarstwaIkon& warstwa) {
  // 1. Size, each side on its own.
  int szerokosc = warstwa.metryka_systemowa(Metryka::SzerokoscIkony);
  int wysokosc = warstwa.metryka_systemowa(Metryka::WysokoscIkony);
  // Each side falls back to 32 on its own, so metrics of 0 and 48 give a 32 by 48 icon.
  if (szerokosc < 1) szerokosc = DOMYSLNY_ROZMIAR_IKONY;
  if (wysokosc < 1) wysokosc = DOMYSLNY_ROZMIAR_IKONY;

  // 2. Module.
  Uchwyt modul = warstwa.uchwyt_modulu();
  if (brak_uchwytu(modul)) return platform::fail("no module handle");

  // 3. Icon.
  Uchwyt ikona = warstwa.wczytaj_ikone(modul, ID_IKONY_PROGRAMU, szerokosc, wysokosc);
  if (brak_uchwytu(ikona)) return platform::fail("the program's icon resource cannot be loaded");

  // 4. Parts.
  auto czesci = warstwa.informacje_ikony(ikona);
  if (!czesci) {
    warstwa.zniszcz_ikone(ikona);
    return platform::fail("the icon's bitmaps cannot be read");
  }
  // Whether a mask exists is noted once, so the release deletes only bitmaps that were actually
  // handed out.
  const bool jest_maska = !brak_uchwytu(czesci->maska);
  // Every return after step 4 calls this exactly once, deleting both bitmaps and then destroying
  // the icon.
  auto zwolnij = [&] {
    if (!brak_uchwytu(czesci->kolor)) warstwa.usun_obiekt(czesci->kolor);
    if (jest_maska) warstwa.usun_obiekt(czesci->maska);
    warstwa.zniszcz_ikone(ikona);
  };

  // 5. Monochrome refusal (ERROR_NOT_SUPPORTED as an HRESULT, 0x80070032).
  if (brak_uchwytu(czesci->kolor)) {
    zwolnij();
    return platform::fail("monochrome icons are not supported");
  }

  // 6. Colour pixels.
  auto piksele = odczytaj_piksele(warstwa, czesci->kolor, szerokosc, wysokosc);
  if (!piksele) {
    zwolnij();
    return platform::fail("the icon's colour bitmap cannot be read");
  }

  // 7. Mask rule: a colour bitmap without any alpha takes its transparency from the mask.
  bool bez_alfy = true;
  // Alpha is every fourth byte, starting at index 3. A 32 × 32 icon has 1024 such bytes. A single
  // nonzero one keeps the colour bitmap's own alpha.
  for (std::size_t i = 3; i < piksele->size(); i += 4) {
    if ((*piksele)[i] != 0) {
      bez_alfy = false;
      break;
    }
  }
  if (bez_alfy) {
    // The mask is read at the colour bitmap's size and in the same 32-bit layout.
    auto maska = odczytaj_piksele(warstwa, czesci->maska, szerokosc, wysokosc);
    if (!maska) {
      zwolnij();
      return platform::fail("the icon's mask bitmap cannot be read");
    }
    const std::size_t n = std::min(piksele->size(), maska->size()) / 4;
    // Only the first byte of each mask pixel is looked at. A 0 there makes the pixel opaque (255),
    // and any other value makes it transparent (0).
    for (std::size_t i = 0; i < n; ++i) (*piksele)[i * 4 + 3] = (*maska)[i * 4] == 0 ? 255 : 0;
  }

  // 8. Blue, green, red, alpha to red, green, blue, alpha.
  for (std::size_t i = 0; i + 3 < piksele->size(); i += 4) std::swap((*piksele)[i], (*piksele)[i + 2]);

  // 9. Release.
  zwolnij();

  // 10. Result.
  return shell::Image{std::move(*piksele), static_cast<std::uint32_t>(szerokosc), static_cast<std::uint32_t>(wysokosc)};
}

// Callers that only want an image or nothing use this instead of load_window_icon.
std::optional<shell::Image> wczytaj_domyslna_ikone(WarstwaIkon& warstwa) {
  auto ikona = load_window_icon(warstwa);
  if (!ikona) return std::nullopt;
  return std::move(*ikona);
}

}  // namespace quorvanta
