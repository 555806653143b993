// What window "main" may show, what is handed to the system's default handler, and that no new
// window ever opens.
#include <gtest/gtest.h>

#include "main/nawigacja.h"
#include "wspolne.h"

namespace quorvanta::testy {
namespace {

enum class Oddane : bool { Nie, Tak };

struct Adres {
  const char* tekst;  // written as the URL parser serialises it, so a handed-out address equals it
  bool dozwolony;
  Oddane oddany;
};

void PrintTo(const Adres& a, std::ostream* os) { *os << a.tekst; }

class Nawigacja : public ::testing::TestWithParam<Adres> {
 protected:
  void SetUp() override { ASSERT_TRUE(s.przygotuj()); }
  Srodowisko s;
};

std::vector<std::string> oczekiwane_oddane(const Adres& a) {
  return a.oddany == Oddane::Tak ? std::vector<std::string>{a.tekst} : std::vector<std::string>{};
}

TEST_P(Nawigacja, DozwolonaAlboOdrzuconaIOddana) {
  const auto& a = GetParam();
  EXPECT_EQ(s.okno().simulate_navigation(a.tekst), a.dozwolony);
  EXPECT_EQ(s.opener->otwarte, oczekiwane_oddane(a));
}

TEST_P(Nawigacja, NoweOknoZawszeOdrzuconeAAdresyStronIPocztyOddane) {
  const auto& a = GetParam();
  EXPECT_EQ(s.okno().simulate_new_window(a.tekst), shell::NewWindowResponse::Deny);
  const platform::Url adres = url(a.tekst);
  const bool oddawany = adres.scheme() == "http" || adres.scheme() == "https" || adres.scheme() == "mailto";
  EXPECT_EQ(s.opener->otwarte, oddawany ? std::vector<std::string>{adres.href()} : std::vector<std::string>{});
  EXPECT_EQ(s.backend->windows.size(), 1u);
}

TEST_P(Nawigacja, NieudaneOtwarcieNieZmieniaOdpowiedzi) {
  const auto& a = GetParam();
  s.opener->zawodzi = true;
  EXPECT_EQ(s.okno().simulate_navigation(a.tekst), a.dozwolony);
  EXPECT_EQ(s.okno().simulate_new_window(a.tekst), shell::NewWindowResponse::Deny);
}

constexpr bool TAK = true, NIE = false;

INSTANTIATE_TEST_SUITE_P(
    Powloka, Nawigacja,
    ::testing::Values(
        // Addresses that pages make for themselves.
        Adres{"data:text/html,<p>x</p>", TAK, Oddane::Nie}, Adres{"data:,", TAK, Oddane::Nie},
        Adres{"blob:https://example.com/0f1e2d3c", TAK, Oddane::Nie}, Adres{"about:blank", TAK, Oddane::Nie},
        Adres{"about:srcdoc", TAK, Oddane::Nie},
        // The maker's domain over https, at any depth, on any port, with any path.
        Adres{"https://quorvanta.pl/", TAK, Oddane::Nie}, Adres{"https://launcher.quorvanta.pl/gry?a=1#b", TAK, Oddane::Nie},
        Adres{"https://a.b.c.quorvanta.pl/", TAK, Oddane::Nie}, Adres{"https://LAUNCHER.QuorVanta.PL/", TAK, Oddane::Nie},
        Adres{"https://launcher.quorvanta.pl:8443/", TAK, Oddane::Nie},
        Adres{"https://ja:haslo@quorvanta.pl/", TAK, Oddane::Nie},
        // Near misses of the domain test.
        Adres{"https://evilquorvanta.pl/", NIE, Oddane::Tak}, Adres{"https://quorvanta.pl.evil.com/", NIE, Oddane::Tak},
        Adres{"https://launcher.quorvanta.pl.evil.com/", NIE, Oddane::Tak},
        Adres{"https://quorvanta.pl./", NIE, Oddane::Tak}, Adres{"https://quorvanta.plx/", NIE, Oddane::Tak},
        Adres{"https://quorvanta.com/", NIE, Oddane::Tak}, Adres{"https://example.com/a/b?c=d#e", NIE, Oddane::Tak},
        Adres{"https://127.0.0.1/", NIE, Oddane::Tak}, Adres{"https://localhost/", NIE, Oddane::Tak},
        // http only to the local hosts, on any port.
        Adres{"http://localhost/", TAK, Oddane::Nie}, Adres{"http://localhost:5173/x?y", TAK, Oddane::Nie},
        Adres{"http://app.localhost/aktualizacja.html", TAK, Oddane::Nie},
        Adres{"http://quorvanta.pl/", NIE, Oddane::Tak}, Adres{"http://launcher.quorvanta.pl/", NIE, Oddane::Tak},
        Adres{"http://127.0.0.1/", NIE, Oddane::Tak}, Adres{"http://127.0.0.1:8080/", NIE, Oddane::Tak},
        Adres{"http://[::1]/", NIE, Oddane::Tak}, Adres{"http://localhost.evil.com/", NIE, Oddane::Tak},
        Adres{"http://x.app.localhost/", NIE, Oddane::Tak},
        // The asset scheme only to the local hosts; otherwise it stays unopened.
        Adres{"app://localhost/aktualizacja.html", TAK, Oddane::Nie}, Adres{"app://app.localhost/index.html", TAK, Oddane::Nie},
        Adres{"app://localhost:1234/", TAK, Oddane::Nie}, Adres{"app://evil.com/x", NIE, Oddane::Nie},
        Adres{"app://LOCALHOST/", NIE, Oddane::Nie},
        // Mail goes to the mail program; every other scheme only stays unopened.
        Adres{"mailto:pomoc@quorvanta.pl", NIE, Oddane::Tak}, Adres{"file:///etc/passwd", NIE, Oddane::Nie},
        Adres{"quorvanta-launcher://zaloguj?kod=00", NIE, Oddane::Nie}, Adres{"javascript:alert(1)", NIE, Oddane::Nie},
        Adres{"wss://quorvanta.pl/", NIE, Oddane::Nie}, Adres{"ftp://quorvanta.pl/", NIE, Oddane::Nie},
        Adres{"tel:+48123456789", NIE, Oddane::Nie}, Adres{"httpx://quorvanta.pl/", NIE, Oddane::Nie}),
    [](const auto& info) { return nazwa_testu(info.index, info.param.tekst); });

TEST(PowlokaNaNoweOkno, OdrzucaNawetStroneLauncheraIJaOddaje) {
  Srodowisko s;
  ASSERT_TRUE(s.przygotuj());
  EXPECT_EQ(s.okno().simulate_new_window(ADRES_LAUNCHERA), shell::NewWindowResponse::Deny);
  EXPECT_EQ(s.opener->otwarte, std::vector<std::string>{ADRES_LAUNCHERA});
}

}  // namespace
}  // namespace quorvanta::testy
