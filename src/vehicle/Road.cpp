#include "vehicle/Road.h"

namespace carwatch {

using namespace std::chrono_literals;

Road ownerApiRoad() {
  Road r;
  r.name = "owner API";
  r.clientId = "ownerapi";
  r.tokenRefusedNotice = carwatch::tokenRefusedNotice;
  r.statePath = "/api/1/products?orders=true";
  r.statePeriod = 10s;
  r.drivePeriod = 5s;
  r.windowTicks = 12;
  r.chargeFollowMax = 10min;
  return r;
}

// Every Fleet call below status 500 is billed, so the cadence is the slowest that still tells
// each drive's start and end within 90 seconds: the car list once a minute (a wake is seen within
// a minute, and the wake's own reading shows a drive that began with it), a reading every 75
// seconds while a window is open or a drive goes on, and a window of two readings after a wake
// (the one at the wake and the closing one 75 seconds later) or a drive's end, which still covers
// the time in which the owner pulls away or plugs in (on the owner API the window lasts 65
// seconds). A typical month of the simulator's day stays under $5.
Road fleetRoad(std::string clientId) {
  Road r;
  r.name = "Fleet API";
  r.clientId = std::move(clientId);
  r.formTokenRequest = true;
  r.rotatesRefreshToken = true;
  r.tokenRefusedNotice = fleetTokenRefusedNotice;
  r.statePath = "/api/1/vehicles";
  r.vehicleDataQuery = "?endpoints=charge_state%3Bdrive_state%3Bvehicle_state";
  r.billed = true;
  r.statePeriod = 60s;
  r.drivePeriod = 75s;
  r.windowTicks = 1;
  r.readOnWindowOpen = true;
  // Billed: no second reading after a drive's end, which the one 75 s after it has answered.
  r.driveEndOpensWindow = true;
  r.driveStartKeepsWindowOpen = true;
  r.chargeFollowMax = 15min;
  return r;
}

}  // namespace carwatch
