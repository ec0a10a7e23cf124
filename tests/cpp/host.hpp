// The tests' stand-in for what netquill's plain scanners ask of the host.
#pragma once

#include <string>
#include <vector>

namespace host {

// Every text handed to the host's float() or identifier check, in order.
std::vector<std::string>& asked();

}  // namespace host
