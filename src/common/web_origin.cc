#include "common/web_origin.h"

#include <string>

#include <boost/url/parse.hpp>

namespace plovex {

bool IsOriginTuple(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_authority() || url->has_userinfo() || !url->encoded_path().empty() ||
      url->has_query() || url->has_fragment()) {
    return false;
  }
  if (url->has_port()) {
    std::string_view port = url->port();
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
  }
  // Browsers send the host as it is: a percent-encoded one is not an origin.
  if (url->encoded_host().find('%') != boost::urls::pct_string_view::npos) return false;
  return !url->host_address().empty();
}

}  // namespace plovex
