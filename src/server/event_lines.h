#pragma once

// The lines the bootstrap node prints for each event, as pure functions so
// their texts can be checked without a network.

#include <string>
#include <vector>

#include "server/behaviour.h"

namespace server {

std::vector<std::string> event_lines(const p2p::SwarmEvent& event);
std::vector<std::string> event_lines(const BehaviourEvent& event);
std::vector<std::string> event_lines(const ServerEvent& event);

}  // namespace server
