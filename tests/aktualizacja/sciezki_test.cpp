// The program path and the names of its siblings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "aktualizacja/sciezki.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

TEST(AktualizacjaSciezkaZPrzyrostkiem, DopisujeDoCalejNazwyWTymSamymFolderze) {
  struct {
    const char* sciezka;
    std::string_view przyrostek;
    const char* wynik;
  } przypadki[] = {
      {"/opt/q/app.exe", PRZYROSTEK_STAREGO, "/opt/q/app.exe.old"},
      {"/opt/q/app.exe", PRZYROSTEK_NOWEGO, "/opt/q/app.exe.new"},
      {"/opt/q/quorvanta-launcher", PRZYROSTEK_STAREGO, "/opt/q/quorvanta-launcher.old"},
      {"/opt/q/.ukryty", PRZYROSTEK_NOWEGO, "/opt/q/.ukryty.new"},
      {"app", PRZYROSTEK_STAREGO, "app.old"},
      // No name as the last component: the suffix becomes one.
      {"/opt/q/", PRZYROSTEK_STAREGO, "/opt/q/.old"},
      {"/", PRZYROSTEK_NOWEGO, "/.new"},
      {"/opt/q/..", PRZYROSTEK_STAREGO, "/opt/q/../.old"},
      {"/opt/q/.", PRZYROSTEK_NOWEGO, "/opt/q/./.new"},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.sciezka);
    EXPECT_EQ(sciezka_z_przyrostkiem(p.sciezka, p.przyrostek).native(), p.wynik);
  }
}

TEST(AktualizacjaSciezkaProgramu, TenPlikWykonywalnyWPostaciKanonicznej) {
  auto sciezka = sciezka_programu();
  ASSERT_TRUE(sciezka.has_value());
  EXPECT_TRUE(sciezka->is_absolute());
  EXPECT_EQ(*sciezka, fs::canonical("/proc/self/exe"));
  EXPECT_EQ(sciezka->filename(), "aktualizacja_tests");
}

TEST(AktualizacjaSciezkaProgramu, BezPostaciKanonicznejZostajeSciezkaZgloszona) {
  auto folder = fs::temp_directory_path() / ("qv-sciezki-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::create_symlink("prawdziwy", folder / "dowiazanie");
  std::ofstream(folder / "prawdziwy") << "x";

  EXPECT_EQ(kanoniczna_albo_taka_sama(folder / "dowiazanie"), fs::canonical(folder / "prawdziwy"));
  EXPECT_EQ(kanoniczna_albo_taka_sama(folder / "nie-ma" / "app"), folder / "nie-ma" / "app");
  EXPECT_EQ(sciezka_z_przyrostkiem(kanoniczna_albo_taka_sama(folder / "nie-ma" / "app"), PRZYROSTEK_STAREGO),
            folder / "nie-ma" / "app.old");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvanta
