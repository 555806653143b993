#pragma once
// A loopback HTTP/1.1 server for the update tests: each path answers as the test set it up, and
// every request is recorded. One connection per request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvanta::testy {

struct Odpowiedz {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> naglowki;
  // The body, written piece by piece with a pause before every piece but the first.
  std::vector<std::string> kawalki;
  std::chrono::milliseconds przerwa{0};
  // The pieces are sent this many times over (an endless body: more than anyone reads).
  std::size_t powtorzenia = 1;

  static Odpowiedz tresc(std::string body, std::string typ = "application/octet-stream");
  static Odpowiedz przekierowanie(std::string dokad, int status = 302);
};

struct Zapytanie {
  std::string metoda;
  std::string sciezka;
  std::map<std::string, std::string> naglowki;  // names in lower case
};

class SerwerTestowy {
 public:
  SerwerTestowy() = default;
  SerwerTestowy(const SerwerTestowy&) = delete;
  SerwerTestowy& operator=(const SerwerTestowy&) = delete;
  ~SerwerTestowy();

  // Listens on 127.0.0.1 at a free port; false when it could not.
  [[nodiscard]] bool start();
  std::uint16_t port() const { return port_; }
  // "http://<host>:<port><sciezka>".
  std::string adres(std::string_view sciezka, std::string_view host = "127.0.0.1") const;

  // Paths that were not set answer 404 with an empty body.
  void ustaw(std::string sciezka, Odpowiedz odpowiedz);
  std::vector<Zapytanie> zapytania() const;

 private:
  void przyjmuj();
  void obsluz(int gniazdo);

  int gniazdo_ = -1;
  std::uint16_t port_ = 0;
  std::thread watek_;
  std::atomic<bool> koniec_{false};
  mutable std::mutex mutex_;
  std::condition_variable budzik_;
  std::map<std::string, Odpowiedz> odpowiedzi_;
  std::vector<Zapytanie> zapytania_;
  std::vector<std::thread> obslugi_;
};

}  // namespace quorvanta::testy
