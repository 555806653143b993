// The program path and the names of its siblings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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

// A copy of a small program started from a folder the test made, and asked for its path.
class KopiaProgramu {
 public:
  // With a wrapper (a tracer), the copy is started by it: the wrapper's words, then the copy.
  KopiaProgramu(const fs::path& plik, const fs::path& uruchomiony, std::vector<std::string> argv = {}) {
    if (!fs::exists(plik)) fs::copy_file(QV_SCIEZKA_POMOCNIK, plik);
    argv.push_back(uruchomiony.string());
    std::vector<char*> wskazniki;
    for (auto& a : argv) wskazniki.push_back(a.data());
    wskazniki.push_back(nullptr);
    int do_niego[2], od_niego[2];
    if (::pipe2(do_niego, O_CLOEXEC) != 0 || ::pipe2(od_niego, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(do_niego[0], 0);
      ::dup2(od_niego[1], 1);
      ::execv(wskazniki[0], wskazniki.data());
      ::_exit(127);
    }
    ::close(do_niego[0]);
    ::close(od_niego[1]);
    pisz_ = do_niego[1];
    czytaj_ = ::fdopen(od_niego[0], "r");
  }
  ~KopiaProgramu() {
    if (pisz_ >= 0) ::close(pisz_);
    if (czytaj_) std::fclose(czytaj_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // What the running copy gives as its program path now.
  std::string sciezka() {
    if (pisz_ < 0 || !czytaj_ || ::write(pisz_, "\n", 1) != 1) return "(not started)";
    char wiersz[4096];
    if (!std::fgets(wiersz, sizeof wiersz, czytaj_)) return "(no answer)";
    std::string t = wiersz;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

 private:
  pid_t pid_ = -1;
  int pisz_ = -1;
  FILE* czytaj_ = nullptr;
};

class AktualizacjaSciezkaProgramu : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qv-sciezka-programu-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "prawdziwy folder");
    fs::create_directory_symlink("prawdziwy folder", folder_ / "dowiazany");
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(AktualizacjaSciezkaProgramu, KopiaZnanegoFolderuPodSwojaNazwa) {
  const auto plik = folder_ / "prawdziwy folder" / "kopia programu";
  KopiaProgramu wprost(plik, plik);
  EXPECT_EQ(wprost.sciezka(), plik.string());
  // Started through a linked folder, it still gives the file's own path.
  KopiaProgramu przez_dowiazanie(plik, folder_ / "dowiazany" / "kopia programu");
  EXPECT_EQ(przez_dowiazanie.sciezka(), plik.string());
}

// A program file deleted or replaced under the running copy is no path of that program.
TEST_F(AktualizacjaSciezkaProgramu, PlikUsunietyAlboZastapionyToBrakSciezki) {
  const auto plik = folder_ / "prawdziwy folder" / "kopia";
  {
    KopiaProgramu kopia(plik, plik);
    ASSERT_EQ(kopia.sciezka(), plik.string());
    fs::remove(plik);
    EXPECT_EQ(kopia.sciezka(), "brak");
  }
  {
    KopiaProgramu kopia(plik, plik);
    ASSERT_EQ(kopia.sciezka(), plik.string());
    fs::copy_file(QV_SCIEZKA_POMOCNIK, folder_ / "inny");
    fs::rename(folder_ / "inny", plik);
    EXPECT_EQ(kopia.sciezka(), "brak");
  }
}

// What the system refuses to tell, under a tracer that fails every call naming one path: the
// folder on the way to the file (no canonical form: the path as reported, and its siblings are
// formed from it), or the link that names the program file (no path at all).
TEST_F(AktualizacjaSciezkaProgramu, CzegoSystemNiePowie) {
  const fs::path strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "no strace";
  const auto folder = folder_ / "prawdziwy folder";
  const auto plik = folder / "kopia";
  const struct {
    std::string odmowa;
    std::string wynik;
  } przypadki[] = {
      {folder.string(), plik.string()},
      {"/proc/self/exe", "brak"},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.odmowa);
    const auto dziennik = folder_ / "strace.log";
    std::string sciezka;
    {
      KopiaProgramu kopia(plik, plik,
                          {strace, "-qq", "-o", dziennik.string(), "-P", p.odmowa, "-e", "trace=all", "-e",
                           "inject=all:error=EACCES"});
      sciezka = kopia.sciezka();
    }
    std::ifstream log(dziennik);
    const std::string slad((std::istreambuf_iterator<char>(log)), {});
    ASSERT_NE(slad.find("(INJECTED)"), std::string::npos) << "nothing was refused: " << slad;
    EXPECT_EQ(sciezka, p.wynik);
  }
  EXPECT_EQ(sciezka_z_przyrostkiem(plik, PRZYROSTEK_STAREGO), folder / "kopia.old");
}

}  // namespace
}  // namespace quorvanta
