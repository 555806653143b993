#pragma once
// The files compiled into the program from the pages folder, kept in their Brotli form.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

// One entry of the file map: the path below the pages folder with a leading "/", and the file's
// bytes as one Brotli stream.
struct OsadzonyPlik {
  std::string_view sciezka;
  std::span<const std::uint8_t> dane;
};

// The file map that the build packed from dist/ (generated at build time).
std::span<const OsadzonyPlik> osadzone_pliki();

class OsadzoneStrony {
 public:
  // The map is constant data that outlives the value; copies share it.
  explicit OsadzoneStrony(std::span<const OsadzonyPlik> pliki);

  // The file's plain bytes in a new buffer, or nothing when the key names no file byte for byte
  // or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> znajdz(std::string_view sciezka) const;
  std::vector<std::string_view> lista_plikow() const;
  std::span<const OsadzonyPlik> pliki() const { return pliki_; }

  // Content-security hashes; the configuration sets no policy, so both stay empty.
  const std::vector<std::string>& skroty_wspolne() const { return skroty_wspolne_; }
  const std::map<std::string, std::vector<std::string>>& skroty_stron() const { return skroty_stron_; }

 private:
  std::span<const OsadzonyPlik> pliki_;
  std::vector<std::string> skroty_wspolne_;
  std::map<std::string, std::vector<std::string>> skroty_stron_;
};

// The program's own embedded files.
OsadzoneStrony osadzone_strony();

}  // namespace quorvanta
