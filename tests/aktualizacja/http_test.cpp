// The HTTP client's own behaviour, apart from the update check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "platform/http/http.h"
#include "serwer_testowy.h"

namespace platform {
namespace {

using quorvanta::testy::Odpowiedz;
using quorvanta::testy::SerwerTestowy;

// Lists descriptors above 2 that lack FD_CLOEXEC, which a program started by exec would inherit;
// an entry whose descriptor is already gone makes fcntl return -1 and is skipped.
std::set<int> deskryptory_bez_cloexec() {
  std::set<int> wynik;
  for (const auto& wpis : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(wpis.path().filename().string());
    int flagi = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flagi >= 0 && !(flagi & FD_CLOEXEC)) wynik.insert(fd);
  }
  return wynik;
}

// getsockopt fails on anything that is not a socket, so files and pipes give false, as do
// Unix-domain sockets.
bool gniazdo_sieciowe(int fd) {
  int domena = 0;
  socklen_t dlugosc = sizeof domena;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domena, &dlugosc) == 0 && (domena == AF_INET || domena == AF_INET6);
}

class AktualizacjaKlientHttp : public ::testing::Test {
 protected:
  // Each test gets its own running server and a freshly built client; a failed ASSERT here skips
  // the test body.
  void SetUp() override {
    ASSERT_TRUE(serwer_.start());
    auto k = HttpClient::build("Test/1");
    ASSERT_TRUE(k.has_value()) << k.error().text;
    klient_ = std::make_unique<HttpClient>(std::move(*k));
  }
  HttpRequest zadanie() const {
    HttpRequest z;
    z.timeout = std::chrono::seconds(10);
    return z;
  }
  SerwerTestowy serwer_;
  std::unique_ptr<HttpClient> klient_;
};

// The three chunks come 20 ms apart, so the callback runs while the connection is still open, the
// only time its socket can be caught.
TEST_F(AktualizacjaKlientHttp, KawalkiPoKoleiIPolaczeniaNieDziedziczonePrzezUruchamianeProgramy) {
  Odpowiedz o;
  o.kawalki = {"ab", "cd", "ef"};
  o.przerwa = std::chrono::milliseconds(20);
  serwer_.ustaw("/p", o);
  auto przed = deskryptory_bez_cloexec();
  std::string tresc;
  std::set<int> w_trakcie;
  auto wynik = klient_->get(serwer_.adres("/p"), zadanie(), [&](std::span<const std::uint8_t> k) {
    tresc.append(reinterpret_cast<const char*>(k.data()), k.size());
    for (int fd : deskryptory_bez_cloexec())
      if (gniazdo_sieciowe(fd)) w_trakcie.insert(fd);
    return BodyStep::Continue;
  });
  ASSERT_TRUE(wynik.has_value()) << wynik.error().text;
  EXPECT_EQ(tresc, "abcdef");
  EXPECT_TRUE(w_trakcie.empty());
  // Destroying the client first means anything it still holds must be closed by then for the two
  // sets to match.
  klient_.reset();
  EXPECT_EQ(deskryptory_bez_cloexec(), przed) << "the client leaves descriptors behind";
}

// A 404 is reported as a Status error carrying the code, and the page body the server sent never
// reaches the reader.
TEST_F(AktualizacjaKlientHttp, StatusBleduNieOddajeTresci) {
  Odpowiedz o;
  o.status = 404;
  o.kawalki = {"strona bledu"};
  serwer_.ustaw("/p", o);
  bool wywolany = false;
  auto wynik = klient_->get(serwer_.adres("/p"), zadanie(), [&](std::span<const std::uint8_t>) {
    wywolany = true;
    return BodyStep::Continue;
  });
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().kind, HttpErrorKind::Status);
  EXPECT_EQ(wynik.error().status, 404);
  EXPECT_FALSE(wywolany);
}

TEST_F(AktualizacjaKlientHttp, CzytelnikZatrzymujeAlboZawodzi) {
  serwer_.ustaw("/p", Odpowiedz::tresc("abc"));
  // Returning Stop ends the transfer and is reported as its own kind, not as success.
  auto stop = klient_->get(serwer_.adres("/p"), zadanie(), [](std::span<const std::uint8_t>) { return BodyStep::Stop; });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().kind, HttpErrorKind::Stopped);

  // An exception stays on this side of libcurl's callback.
  auto wyjatek = klient_->get(serwer_.adres("/p"), zadanie(), [](std::span<const std::uint8_t>) -> BodyStep {
    throw std::runtime_error("brak miejsca");
  });
  ASSERT_FALSE(wyjatek.has_value());
  EXPECT_EQ(wyjatek.error().kind, HttpErrorKind::Body);
  // The thrown message survives, after a prefix naming the URL.
  EXPECT_EQ(wyjatek.error().text, "error reading response body for url (" + serwer_.adres("/p") + "): brak miejsca");
}

// The address belongs to a server that has already shut down, so the request fails at connect.
TEST_F(AktualizacjaKlientHttp, BrakPolaczenia) {
  std::string adres;
  {
    SerwerTestowy zamkniety;  // once it is gone, nobody listens at its port
    ASSERT_TRUE(zamkniety.start());
    adres = zamkniety.adres("/p");
  }
  auto wynik = klient_->get(adres, zadanie(), [](std::span<const std::uint8_t>) { return BodyStep::Continue; });
  ASSERT_FALSE(wynik.has_value());
  EXPECT_EQ(wynik.error().kind, HttpErrorKind::Request);
  EXPECT_TRUE(wynik.error().text.starts_with("error sending request for url (" + adres + "): Couldn't connect to server"))
      << wynik.error().text;
}

}  // namespace
}  // namespace platform
