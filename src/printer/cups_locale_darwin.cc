#include "printer/cups_locale.h"

namespace plovex::printer {

// macOS has no C.UTF-8; en_US.UTF-8 gives the untranslated messages with UTF-8
// characters, and CUPS reads its message catalogue from it.
std::string UntranslatedLocaleEnv() { return "LC_ALL=en_US.UTF-8"; }

}  // namespace plovex::printer
