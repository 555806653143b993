// The clean-up after an update: ".old" retried while the previous program still runs, ".new" once.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "aktualizacja/sciezki.h"
#include "folder_testowy.h"
#include "main/sprzatanie.h"
#include "platform/files.h"

extern char** environ;

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that executes the ".old" file, as the previous program does while it ends.
class Wykonywany {
 public:
  Wykonywany(const fs::path& plik, const char* sekundy) {
    fs::copy_file("/bin/sleep", plik, fs::copy_options::overwrite_existing);
    const char* argv[] = {plik.c_str(), sekundy, nullptr};
    uruchomiony_ = posix_spawn(&pid_, plik.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
  }
  ~Wykonywany() {
    if (!uruchomiony_) return;
    if (!zakonczony()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool uruchomiony() const { return uruchomiony_; }
  // Whether the process has ended (it may not have been reaped yet).
  bool zakonczony() {
    if (zebrany_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) zebrany_ = true;
    return zebrany_;
  }

 private:
  pid_t pid_ = 0;
  bool uruchomiony_ = false;
  bool zebrany_ = false;
};

// A process that executes the ".old" file while it holds a shared lock on it, as a previous
// program of this release does until it is gone.
class WykonywanyZBlokada {
 public:
  explicit WykonywanyZBlokada(const fs::path& plik) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(plik.c_str(), O_RDONLY);  // inherited across exec on purpose
      if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(127);
      ::execl(plik.c_str(), plik.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~WykonywanyZBlokada() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool uruchomiony() const { return pid_ > 0; }
  // Waits until the process executes the file and holds the lock.
  bool gotowy(const fs::path& plik) const {
    for (int i = 0; i < 2000; ++i) {
      std::error_code blad;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", blad) == plik) {
        const int fd = ::open(plik.c_str(), O_RDONLY);
        const bool zajety = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        if (zajety) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool zakonczony() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  pid_t pid_ = -1;
};

class AktualizacjaSprzatanie : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testy::nowy_folder();
    program_ = folder_ / "quorvanta-launcher";
    stary_ = folder_ / "quorvanta-launcher.old";
    nowy_ = folder_ / "quorvanta-launcher.new";
    testy::zapisz(program_, "program");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Records the sleeps instead of sleeping, or as well as sleeping.
  CzasySprzatania czasy(bool naprawde_spij) {
    CzasySprzatania c;
    c.spij = [this, naprawde_spij](std::chrono::milliseconds ile) {
      drzemki_.push_back(ile);
      if (naprawde_spij) std::this_thread::sleep_for(ile);
    };
    return c;
  }

  std::vector<std::string> z_flaga() const { return {program_.string(), "--po-aktualizacji"}; }
  std::vector<std::string> bez_flagi() const { return {program_.string()}; }

  fs::path folder_, program_, stary_, nowy_;
  std::vector<std::chrono::milliseconds> drzemki_;
};

TEST_F(AktualizacjaSprzatanie, ZFlagaCzekaAzPoprzedniProgramSieSkonczy) {
  testy::zapisz(nowy_, "nowy");
  Wykonywany poprzedni(stary_, "2");
  ASSERT_TRUE(poprzedni.uruchomiony());

  sprzatnij_po_aktualizacji(program_, z_flaga(), czasy(true));

  EXPECT_FALSE(fs::exists(stary_));
  EXPECT_TRUE(poprzedni.zakonczony()) << "the .old file went while its program still ran";
  EXPECT_FALSE(fs::exists(nowy_));
  ASSERT_GE(drzemki_.size(), 2u);
  EXPECT_EQ(drzemki_.back(), PAUZA_PO_AKTUALIZACJI);
  for (std::size_t i = 0; i + 1 < drzemki_.size(); ++i) EXPECT_EQ(drzemki_[i], ODSTEP_PROB_USUWANIA);
  EXPECT_TRUE(fs::exists(program_));
}

TEST_F(AktualizacjaSprzatanie, ZFlagaPlikuKtoregoNieDaSieUsunacProbujeDoLimitu) {
  testy::zapisz(nowy_, "nowy");
  Wykonywany poprzedni(stary_, "60");
  ASSERT_TRUE(poprzedni.uruchomiony());
  auto c = czasy(true);
  c.limit = 1s;

  sprzatnij_po_aktualizacji(program_, z_flaga(), c);

  EXPECT_TRUE(fs::exists(stary_));
  EXPECT_FALSE(poprzedni.zakonczony());
  EXPECT_FALSE(fs::exists(nowy_));
  ASSERT_GE(drzemki_.size(), 3u);  // more than one attempt, then the pause
  EXPECT_EQ(drzemki_.back(), PAUZA_PO_AKTUALIZACJI);
}

// The clean-up of a user who may not write the ".old" file (a read-only install, or a file of
// another user) still waits for the previous program: it runs as another user here, and the
// previous program keeps running past the limit.
TEST_F(AktualizacjaSprzatanie, ZFlagaCzekaTezNaPlikBezPrawaZapisu) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the clean-up as another user";
  constexpr uid_t INNY = 65534;
  struct {
    const char* nazwa;
    mode_t prawa;
    uid_t wlasciciel;
  } przypadki[] = {
      {"wlasny_0555", 0555, INNY},
      {"cudzy_0755", 0755, 0},
  };
  ::chmod(folder_.c_str(), 0777);
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    fs::copy_file("/bin/sleep", stary_, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(stary_.c_str(), p.wlasciciel, p.wlasciciel), 0);
    ASSERT_EQ(::chmod(stary_.c_str(), p.prawa), 0);
    WykonywanyZBlokada poprzedni(stary_);
    ASSERT_TRUE(poprzedni.uruchomiony());
    ASSERT_TRUE(poprzedni.gotowy(stary_));

    const pid_t sprzatajacy = ::fork();
    ASSERT_GE(sprzatajacy, 0);
    if (sprzatajacy == 0) {
      if (::setresgid(INNY, INNY, INNY) != 0 || ::setresuid(INNY, INNY, INNY) != 0) ::_exit(2);
      CzasySprzatania c;
      c.limit = 1s;
      c.pauza = 0ms;
      sprzatnij_po_aktualizacji(program_, z_flaga(), c);
      ::_exit(fs::exists(stary_) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(sprzatajacy, &status, 0), sprzatajacy);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the .old file went while its program still ran";
    EXPECT_FALSE(poprzedni.zakonczony());
  }
}

TEST_F(AktualizacjaSprzatanie, BezFlagiJednaProbaBezPauzy) {
  testy::zapisz(nowy_, "nowy");
  Wykonywany poprzedni(stary_, "60");
  ASSERT_TRUE(poprzedni.uruchomiony());

  sprzatnij_po_aktualizacji(program_, bez_flagi(), czasy(false));

  EXPECT_TRUE(fs::exists(stary_));
  EXPECT_FALSE(fs::exists(nowy_));
  EXPECT_TRUE(drzemki_.empty());
}

TEST_F(AktualizacjaSprzatanie, BezFlagiUsuwaObaPliki) {
  testy::zapisz(stary_, "stary");
  testy::zapisz(nowy_, "nowy");
  sprzatnij_po_aktualizacji(program_, bez_flagi(), czasy(false));
  EXPECT_FALSE(fs::exists(stary_));
  EXPECT_FALSE(fs::exists(nowy_));
  EXPECT_TRUE(drzemki_.empty());
  EXPECT_TRUE(fs::exists(program_));
}

TEST_F(AktualizacjaSprzatanie, UsuwaTymczasoweNazwyNowegoITylkoJe) {
  const fs::path folder = program_.parent_path();
  const std::string nowy = nowy_.filename().string();
  const fs::path zostawione = folder / (nowy + ".tmp-0123456789abcdef");
  testy::zapisz(zostawione, "przerwany zapis");
  const fs::path cudze[] = {folder / (nowy + ".tmp-0123456789abcde"), folder / (nowy + ".tmp-0123456789ABCDEF"),
                            folder / (nowy + ".tmp-0123456789abcdef0"), folder / "inny.tmp-0123456789abcdef"};
  for (const auto& p : cudze) testy::zapisz(p, "nie nasze");
  sprzatnij_po_aktualizacji(program_, bez_flagi(), czasy(false));
  EXPECT_FALSE(fs::exists(zostawione));
  for (const auto& p : cudze) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(program_));
}

TEST_F(AktualizacjaSprzatanie, ZFlagaBezStaregoPlikuTylkoPauza) {
  testy::zapisz(nowy_, "nowy");
  sprzatnij_po_aktualizacji(program_, z_flaga(), czasy(false));
  EXPECT_FALSE(fs::exists(nowy_));
  EXPECT_EQ(drzemki_, std::vector<std::chrono::milliseconds>{PAUZA_PO_AKTUALIZACJI});
}

TEST_F(AktualizacjaSprzatanie, BezSciezkiProgramuNicSieNieDzieje) {
  testy::zapisz(stary_, "stary");
  testy::zapisz(nowy_, "nowy");
  sprzatnij_po_aktualizacji(std::nullopt, z_flaga(), czasy(false));
  EXPECT_TRUE(fs::exists(stary_));
  EXPECT_TRUE(fs::exists(nowy_));
  EXPECT_TRUE(drzemki_.empty());
}

TEST_F(AktualizacjaSprzatanie, FlagaPorownywanaCalaBajtPoBajcie) {
  struct {
    std::vector<std::string> argumenty;
    bool flaga;
  } przypadki[] = {
      {{"app", "--po-aktualizacji"}, true},
      {{"app", "x", "--po-aktualizacji", "y"}, true},
      {{"--po-aktualizacji"}, true},  // the first argument is looked at too
      {{"app", "\xff\xfe", "--po-aktualizacji"}, true},
      {{"app", "--PO-AKTUALIZACJI"}, false},
      {{"app", "--po-aktualizacji=1"}, false},
      {{"app", "--po-aktualizacji "}, false},
      {{"app", "-po-aktualizacji"}, false},
      {{}, false},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(::testing::PrintToString(p.argumenty));
    drzemki_.clear();
    sprzatnij_po_aktualizacji(program_, p.argumenty, czasy(false));
    EXPECT_EQ(!drzemki_.empty(), p.flaga);
  }
}

// A replacement stopped between its link and its rename (a kill, or the end's limit) leaves ".old"
// as a second name of the program file: the program that runs now, which every later start would
// otherwise wait for. It goes at the first attempt, flag or no flag, and the program stays.
TEST_F(AktualizacjaSprzatanie, StaryBedacyDrugaNazwaProgramuZnikaOdRazu) {
  Wykonywany ten_program(program_, "60");
  ASSERT_TRUE(ten_program.uruchomiony());
  const std::string zawartosc = testy::odczytaj(program_);
  struct {
    const char* nazwa;
    bool flaga;
    std::vector<std::chrono::milliseconds> drzemki;
  } przypadki[] = {
      {"z_flaga", true, {PAUZA_PO_AKTUALIZACJI}},
      {"bez_flagi", false, {}},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    fs::create_hard_link(program_, stary_);
    testy::zapisz(nowy_, "nowy");
    drzemki_.clear();
    auto c = czasy(false);
    c.limit = 2s;

    sprzatnij_po_aktualizacji(program_, p.flaga ? z_flaga() : bez_flagi(), c);

    EXPECT_FALSE(fs::exists(stary_));
    EXPECT_FALSE(fs::exists(nowy_));
    EXPECT_EQ(drzemki_, p.drzemki);
    EXPECT_EQ(testy::odczytaj(program_), zawartosc);
    EXPECT_FALSE(ten_program.zakonczony());
    fs::remove(stary_);
  }
}

// While another copy holds the one-launcher lock, what is beside the program is its own: its
// download, its previous program, a file it is writing. A start with the flag waits for the
// previous copy to let the lock go, up to the limit.
TEST_F(AktualizacjaSprzatanie, PlikowKopiiKtoraTrzymaZamekNieRusza) {
  const fs::path plik_zamka = folder_ / "zamek";
  const ZamekJednejKopii zamek = [&] { return platform::try_exclusive_lock(plik_zamka); };
  const auto tymczasowy = fs::path(nowy_.string() + ".tmp-0123456789abcdef");
  struct {
    const char* nazwa;
    bool flaga;
    std::chrono::milliseconds trzymany;  // how long the other copy keeps the lock; 0: longer than the limit
    bool usuniete;
  } przypadki[] = {
      {"a second start", false, 0ms, false},
      {"after an update, the previous copy ending in time", true, 700ms, true},
      {"after an update, the previous copy ending too late", true, 0ms, false},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.nazwa);
    drzemki_.clear();
    for (const auto& f : {stary_, nowy_, tymczasowy}) testy::zapisz(f, "cudzy");
    auto inna_kopia = platform::try_exclusive_lock(plik_zamka);
    ASSERT_EQ(inna_kopia.state, platform::ExclusiveLockAttempt::State::Ours);
    std::thread konczy_sie;
    if (p.trzymany.count() > 0)
      konczy_sie = std::thread([&, fd = std::move(inna_kopia.fd)]() mutable {
        std::this_thread::sleep_for(p.trzymany);
        fd.reset();
      });
    auto c = czasy(true);
    c.limit = 1500ms;
    sprzatnij_po_aktualizacji(program_, p.flaga ? z_flaga() : bez_flagi(), c, zamek);
    if (konczy_sie.joinable()) konczy_sie.join();
    inna_kopia.fd.reset();

    for (const auto& f : {stary_, nowy_, tymczasowy}) EXPECT_EQ(fs::exists(f), !p.usuniete) << f;
    EXPECT_EQ(testy::odczytaj(program_), "program");
    if (p.flaga) {
      EXPECT_EQ(drzemki_.back(), PAUZA_PO_AKTUALIZACJI);
    } else {
      EXPECT_TRUE(drzemki_.empty());
    }
    // The lock is never kept past a look: a copy starting meanwhile finds it free.
    EXPECT_EQ(platform::try_exclusive_lock(plik_zamka).state, platform::ExclusiveLockAttempt::State::Ours);
  }
}

TEST(AktualizacjaSprzatanieProgramu, UsuwaNowyPlikObokTegoProgramu) {
  auto nowy = sciezka_z_przyrostkiem(*sciezka_programu(), PRZYROSTEK_NOWEGO);
  testy::zapisz(nowy, "nowy");
  sprzatnij_po_aktualizacji();
  EXPECT_FALSE(fs::exists(nowy));
}

}  // namespace
}  // namespace quorvanta
