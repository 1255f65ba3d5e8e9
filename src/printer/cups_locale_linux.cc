#include "printer/cups_locale.h"

namespace plovex::printer {

// glibc's C.UTF-8: C messages, UTF-8 characters; it overrides LANG and every LC_*.
std::string UntranslatedLocaleEnv() { return "LC_ALL=C.UTF-8"; }

}  // namespace plovex::printer
