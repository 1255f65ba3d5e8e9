// The neighbour table where the system offers none to read (neighbor_table.h).

#include "net/neighbor_table.h"

namespace plovex::net {

Result<std::vector<std::pair<IpAddress, std::string>>> ReadNeighborTable() {
  return Status::Error("no neighbour table on this system");
}

}  // namespace plovex::net
