#pragma once
// What the drawer draws: one request, a JSON object naming its picture and carrying its rows, to
// the PNG bytes. Each picture is one entry of the table in Pictures.cpp.
//
//   {"picture": "battery", "from": T, "to": T, "samples": [[T, level], ...],
//    "drives": [[T, T or null], ...], "charges": [[T, T or null], ...]}
//   {"picture": "capacity", "estimates": [[T, kWh, median kWh, left out], ...]}
//
// Times T are microseconds since the epoch; the drawer labels them in its local time zone.

#include <optional>
#include <string>

#include "draw/Lettering.h"
#include "platform/Json.h"

namespace carwatch {

// Nothing for an unknown picture, a request that does not have the picture's shape, or a
// picture that cannot be made.
std::optional<std::string> drawPicture(const Json& request, const Lettering& lettering);

}  // namespace carwatch
