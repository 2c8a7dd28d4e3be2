#pragma once
// Which local address the system routes through.

#include <string>

// The local IPv4 address the system would use as source to reach `destination` (an IPv4
// address in dotted form), found by connecting a UDP socket (no packet is sent). Empty when
// `destination` is not an IPv4 address or there is no route to it.
std::string LocalAddressTowards(const std::string& destination);
