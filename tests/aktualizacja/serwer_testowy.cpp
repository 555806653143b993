#include "serwer_testowy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace quorvanta::testy {

namespace {

std::string_view opis_statusu(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool wyslij(int gniazdo, std::string_view dane) {
  while (!dane.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return rather than a SIGPIPE to the test process;
    // the loop carries on after partial sends.
    ssize_t n = ::send(gniazdo, dane.data(), dane.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    dane.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string male(std::string t) {
  // The cast to unsigned char keeps bytes above 0x7F out of tolower's undefined negative range.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

Odpowiedz Odpowiedz::tresc(std::string body, std::string typ) {
  Odpowiedz o;
  o.naglowki.emplace_back("Content-Type", std::move(typ));
  o.kawalki.push_back(std::move(body));
  return o;
}

Odpowiedz Odpowiedz::przekierowanie(std::string dokad, int status) {
  Odpowiedz o;
  o.status = status;
  o.naglowki.emplace_back("Location", std::move(dokad));
  return o;
}

SerwerTestowy::~SerwerTestowy() {
  koniec_ = true;
  budzik_.notify_all();
  // The accepting thread is joined before obslugi_ is swapped out, so no handler can be added
  // after the swap and escape the join.
  if (watek_.joinable()) watek_.join();
  std::vector<std::thread> obslugi;
  {
    std::lock_guard lock(mutex_);
    obslugi.swap(obslugi_);
  }
  for (auto& t : obslugi) t.join();
  if (gniazdo_ >= 0) ::close(gniazdo_);
}

bool SerwerTestowy::start() {
  gniazdo_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (gniazdo_ < 0) return false;
  sockaddr_in adres{};
  adres.sin_family = AF_INET;
  adres.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads which one it chose.
  adres.sin_port = 0;
  if (::bind(gniazdo_, reinterpret_cast<sockaddr*>(&adres), sizeof adres) != 0) return false;
  if (::listen(gniazdo_, 64) != 0) return false;
  socklen_t dlugosc = sizeof adres;
  if (::getsockname(gniazdo_, reinterpret_cast<sockaddr*>(&adres), &dlugosc) != 0) return false;
  port_ = ntohs(adres.sin_port);
  watek_ = std::thread([this] { przyjmuj(); });
  return true;
}

std::string SerwerTestowy::adres(std::string_view sciezka, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(sciezka);
}

void SerwerTestowy::ustaw(std::string sciezka, Odpowiedz odpowiedz) {
  std::lock_guard lock(mutex_);
  odpowiedzi_[std::move(sciezka)] = std::move(odpowiedz);
}

std::vector<Zapytanie> SerwerTestowy::zapytania() const {
  std::lock_guard lock(mutex_);
  return zapytania_;
}

void SerwerTestowy::przyjmuj() {
  while (!koniec_) {
    pollfd p{gniazdo_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice koniec_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int klient = ::accept4(gniazdo_, nullptr, nullptr, SOCK_CLOEXEC);
    if (klient < 0) continue;
    int jeden = 1;
    ::setsockopt(klient, IPPROTO_TCP, TCP_NODELAY, &jeden, sizeof jeden);
    std::lock_guard lock(mutex_);
    obslugi_.emplace_back([this, klient] {
      obsluz(klient);
      ::close(klient);
    });
  }
}

void SerwerTestowy::obsluz(int gniazdo) {
  std::string dane;
  char bufor[4096];
  // Reading stops at the end of the headers; a request body is never read.
  while (dane.find("\r\n\r\n") == std::string::npos) {
    pollfd p{gniazdo, POLLIN, 0};
    // A timeout only loops again; koniec_ lets shutdown abandon a client that never finishes its
    // headers.
    if (koniec_ || ::poll(&p, 1, 50) < 0) return;
    if (!(p.revents & POLLIN)) continue;
    ssize_t n = ::recv(gniazdo, bufor, sizeof bufor, 0);
    if (n <= 0) return;
    dane.append(bufor, static_cast<std::size_t>(n));
  }

  Zapytanie zapytanie;
  std::size_t koniec_linii = dane.find("\r\n");
  std::string pierwsza = dane.substr(0, koniec_linii);
  // The method runs to the first space and the path to the last, so "GET /a b HTTP/1.1" gives "/a
  // b"; fewer than two spaces drops the connection unanswered.
  std::size_t s1 = pierwsza.find(' '), s2 = pierwsza.rfind(' ');
  if (s1 == std::string::npos || s2 <= s1) return;
  zapytanie.metoda = pierwsza.substr(0, s1);
  zapytanie.sciezka = pierwsza.substr(s1 + 1, s2 - s1 - 1);
  std::size_t pozycja = koniec_linii + 2;
  for (;;) {
    std::size_t nastepny = dane.find("\r\n", pozycja);
    if (nastepny == std::string::npos || nastepny == pozycja) break;
    std::string linia = dane.substr(pozycja, nastepny - pozycja);
    if (auto dwukropek = linia.find(':'); dwukropek != std::string::npos) {
      std::size_t wartosc = linia.find_first_not_of(' ', dwukropek + 1);
      // Names are lower-cased and a repeated header keeps its last value; only spaces after the
      // colon are stripped.
      zapytanie.naglowki[male(linia.substr(0, dwukropek))] =
          wartosc == std::string::npos ? "" : linia.substr(wartosc);
    }
    pozycja = nastepny + 2;
  }

  Odpowiedz odpowiedz;
  {
    std::lock_guard lock(mutex_);
    zapytania_.push_back(zapytanie);
    // The response is copied under the lock, so sending holds no lock and a later ustaw cannot
    // change a body mid-send.
    auto it = odpowiedzi_.find(zapytanie.sciezka);
    if (it == odpowiedzi_.end())
      odpowiedz.status = 404;
    else
      odpowiedz = it->second;
  }

  std::size_t dlugosc = 0;
  for (const auto& k : odpowiedz.kawalki) dlugosc += k.size();
  // Content-Length covers every repeat: pieces of 3 and 4 bytes sent twice give 14.
  dlugosc *= odpowiedz.powtorzenia;
  std::string naglowek = "HTTP/1.1 " + std::to_string(odpowiedz.status) + " " +
                         std::string(opis_statusu(odpowiedz.status)) + "\r\n";
  for (const auto& [nazwa, wartosc] : odpowiedz.naglowki) naglowek += nazwa + ": " + wartosc + "\r\n";
  naglowek += "Content-Length: " + std::to_string(dlugosc) + "\r\nConnection: close\r\n\r\n";
  if (!wyslij(gniazdo, naglowek)) return;
  for (std::size_t raz = 0; raz < odpowiedz.powtorzenia; ++raz) {
    for (std::size_t i = 0; i < odpowiedz.kawalki.size(); ++i) {
      // Only the very first piece goes out without a pause; the first piece of each later repeat
      // waits too.
      if ((i > 0 || raz > 0) && odpowiedz.przerwa.count() > 0) {
        std::unique_lock lock(mutex_);
        // wait_for returns true when koniec_ is set during the pause, and the body is left
        // unfinished.
        if (budzik_.wait_for(lock, odpowiedz.przerwa, [this] { return koniec_.load(); })) return;
      }
      if (koniec_ || !wyslij(gniazdo, odpowiedz.kawalki[i])) return;
    }
  }
  ::shutdown(gniazdo, SHUT_WR);
}

}  // namespace quorvanta::testy
