#pragma once
// The locale "lp" and "lpstat" run under: UTF-8 and untranslated, so their answers
// read the same on every desktop and queue names keep their letters.

#include <string>

namespace plovex::printer {

// The NAME=VALUE entry added to the environment of "lp" and "lpstat"
// ("LC_ALL=C.UTF-8" on Linux).
std::string UntranslatedLocaleEnv();

}  // namespace plovex::printer
