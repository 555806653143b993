#pragma once
// The two scripts injected into window "main", and the quoting of values written into them.
#include <string>
#include <string_view>

namespace quorvanta {

// A value written as a double-quoted script string literal.
std::string zacytuj(std::string_view wartosc);

// The program description for launcher-site documents.
std::string skrypt_aplikacji();
// The frame audio script with the launcher origin in place of its token.
std::string skrypt_dzwieku();

}  // namespace quorvanta
