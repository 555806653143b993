#pragma once
// The setup step: window "main" with its scripts and handlers, and what starts beside it.
#include <functional>

#include "platform/expected.h"
#include "shell/app.h"

namespace quorvanta {

// The setup step: window "main", the scheme registration, the start links, the listener for later
// links and the update task. Fails only when the window cannot be created.
platform::Expected<void> przygotuj(shell::AppHandle& app);
// The same with another task started in place of the update task.
platform::Expected<void> przygotuj(shell::AppHandle& app, std::function<void(shell::AppHandle)> zadanie);

}  // namespace quorvanta
