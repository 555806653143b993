// For the program path tests: at each line on its standard input, prints the program path as
// sciezka_programu gives it, or "brak" when there is none.
#include <cstdio>
#include <iostream>
#include <string>

#include "aktualizacja/sciezki.h"

int main() {
  for (std::string wiersz; std::getline(std::cin, wiersz);) {
    auto sciezka = quorvanta::sciezka_programu();
    std::cout << (sciezka ? sciezka->string() : std::string("brak")) << std::endl;
  }
  return 0;
}
