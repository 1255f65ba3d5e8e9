#include "common/web_origin.h"

#include <optional>

#include <boost/url/parse.hpp>

#include "common/host_port.h"

namespace plovex {

bool IsOriginTuple(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_authority() || url->has_userinfo() || !url->encoded_path().empty() ||
      url->has_query() || url->has_fragment()) {
    return false;
  }
  if (url->has_port()) {
    std::optional<int> port = ParsePort(url->port());
    if (!port || *port < 1) return false;
  }
  // Browsers send the host as it is: a percent-encoded one is not an origin.
  if (url->encoded_host().find('%') != boost::urls::pct_string_view::npos) return false;
  return !url->host_address().empty();
}

}  // namespace plovex
