#pragma once
// A later start of the program: its command line reaches this copy, whose window comes forward.
#include <string>
#include <vector>

#include "shell/app.h"

namespace quorvanta {

// Second-start callback of the single-instance plug-in. The arguments and working directory are
// not read: the deep-link plug-in has already taken any link out of them.
void na_drugie_uruchomienie(const shell::AppHandle& app, std::vector<std::string> argumenty, std::string katalog);

}  // namespace quorvanta
