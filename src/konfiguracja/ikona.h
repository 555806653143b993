#pragma once
// The default window icon: the program's icon resource loaded at the system's icon size and
// turned into RGBA. The steps run over a small icon layer with the operations that Windows'
// user and GDI functions offer, so every build shares them and tests can count handles.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/expected.h"
#include "shell/context.h"

namespace quorvanta {

// Resource id of the program's icon group (built from icons/icon.ico).
inline constexpr std::uint16_t ID_IKONY_PROGRAMU = 32512;

// An opaque handle of the icon layer. Null and all ones both count as missing.
enum class Uchwyt : std::uintptr_t {};
constexpr bool brak_uchwytu(Uchwyt u) { return u == Uchwyt{0} || u == Uchwyt{~std::uintptr_t{0}}; }

enum class Metryka { SzerokoscIkony, WysokoscIkony };  // SM_CXICON, SM_CYICON

// The two bitmaps of an icon; `kolor` is missing for a monochrome icon.
struct CzesciIkony {
  Uchwyt maska{};
  Uchwyt kolor{};
};

inline constexpr std::uint32_t BI_RGB = 0;

// The bitmap information header of a pixel read (BITMAPINFOHEADER).
struct NaglowekBitmapy {
  std::uint32_t rozmiar = 0;
  std::int32_t szerokosc = 0;
  std::int32_t wysokosc = 0;  // negative: rows from top to bottom
  std::uint16_t plaszczyzny = 0;
  std::uint16_t bity_na_piksel = 0;
  std::uint32_t kompresja = BI_RGB;
  std::uint32_t rozmiar_obrazu = 0;
  std::int32_t pikseli_na_metr_x = 0, pikseli_na_metr_y = 0;
  std::uint32_t uzyte_kolory = 0, wazne_kolory = 0;
};

class WarstwaIkon {
 public:
  virtual ~WarstwaIkon() = default;
  // GetSystemMetrics.
  virtual int metryka_systemowa(Metryka metryka) = 0;
  // GetModuleHandleW(nullptr): the executable's module; not released.
  virtual Uchwyt uchwyt_modulu() = 0;
  // LoadImageW(module, resource, IMAGE_ICON, width, height, LR_DEFAULTCOLOR); released with
  // zniszcz_ikone.
  virtual Uchwyt wczytaj_ikone(Uchwyt modul, std::uint16_t zasob, int szerokosc, int wysokosc) = 0;
  // GetIconInfo: new bitmaps that the caller deletes with usun_obiekt; nothing when it fails.
  virtual std::optional<CzesciIkony> informacje_ikony(Uchwyt ikona) = 0;
  // CreateCompatibleDC(nullptr): a memory device context, released with usun_kontekst.
  virtual Uchwyt utworz_kontekst_pamieci() = 0;
  // GetDIBits(..., DIB_RGB_COLORS): copies lines of the bitmap in the format of the header into
  // the buffer; the number of lines copied, 0 on failure.
  virtual int odczytaj_linie(Uchwyt kontekst, Uchwyt bitmapa, std::uint32_t pierwsza, std::uint32_t liczba,
                             std::span<std::uint8_t> bufor, NaglowekBitmapy& naglowek) = 0;
  virtual void usun_kontekst(Uchwyt kontekst) = 0;  // DeleteDC
  virtual void usun_obiekt(Uchwyt obiekt) = 0;      // DeleteObject
  virtual void zniszcz_ikone(Uchwyt ikona) = 0;     // DestroyIcon
};

// The icon steps; the error says which step failed.
platform::Expected<shell::Image> load_window_icon(WarstwaIkon& warstwa);

// The default window icon, absent on any failure; nothing is reported.
std::optional<shell::Image> wczytaj_domyslna_ikone(WarstwaIkon& warstwa);

// This build's icon layer: the program's icon resource ID_IKONY_PROGRAMU is the ICO file given
// (PNG-stored images); an icon is the image of the requested size, or the nearest larger one
// (else the largest) scaled to it, and its bitmaps read as 32-bit blue, green, red, alpha.
std::unique_ptr<WarstwaIkon> utworz_warstwe_ikon(std::span<const std::uint8_t> plik_ico);

// The square PNG images of an ICO file from 32 px up, each as stored, in the file's order; the
// size is the PNG's own, and an entry whose PNG says another size is left out.
std::vector<shell::ThemeIcon> obrazy_ikony_od_32(std::span<const std::uint8_t> plik_ico);

// icons/icon.ico as compiled in.
std::span<const std::uint8_t> ikona_programu();

}  // namespace quorvanta
