#pragma once
// The shell's permission catalogues: which permissions exist for each command group and plug-in,
// and which make up each default set. They only describe; nothing grants any of them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanta {

enum class Platforma : std::uint8_t { Linux, MacOS, Windows, Android, IOS };

struct Uprawnienie {
  std::string id_uprawnienia;
  std::vector<std::string> polecenia_dozwolone;
  std::vector<std::string> polecenia_zabronione;
  std::optional<std::string> opis_uprawnienia;
  std::optional<std::vector<nlohmann::json>> zakres_dozwolony;
  std::optional<std::vector<nlohmann::json>> zakres_zabroniony;
  std::optional<std::vector<Platforma>> platformy;
  std::optional<std::uint64_t> wersja_uprawnienia;  // > 0 when present
};

struct ZestawUprawnien {
  std::string id_zestawu;
  std::string opis_zestawu;
  // Permission ids of the same catalogue, or "<catalogue key>:<set id>".
  std::vector<std::string> skladniki;
};

struct KatalogUprawnien {
  std::optional<ZestawUprawnien> zestaw_domyslny;
  std::map<std::string, Uprawnienie> uprawnienia;
  std::map<std::string, ZestawUprawnien> zestawy_uprawnien;
  std::optional<nlohmann::json> schemat_zakresu_globalnego;
};

// Keyed "core", "core:<group>" or a plug-in's name, in byte order.
using KatalogiUprawnien = std::map<std::string, KatalogUprawnien>;

// The 13 catalogues of the shell's core, its command groups and the deep-link, opener and
// window-state plug-ins.
KatalogiUprawnien utworz_katalogi_uprawnien();

}  // namespace quorvanta
