// carwatch-draw: draws one of the logbook's pictures for the service, in a process of its own, so
// that cairo, fontconfig and their caches never live in the service's memory.
//
//   carwatch-draw < request.json > picture.png
//
// The request (draw/Pictures.h) comes on standard input; the PNG bytes go to standard output and
// the exit status is 0. Anything else is a failure: a line on standard error, status 1.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "draw/Pictures.h"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto request = carwatch::json::parse(input);
  if (!request || !request->is_object()) {
    std::fputs("carwatch-draw: the request is not a JSON object\n", stderr);
    return 1;
  }
  const auto png = carwatch::drawPicture(*request, carwatch::findLettering());
  if (!png) {
    std::fputs("carwatch-draw: no picture for this request\n", stderr);
    return 1;
  }
  if (std::fwrite(png->data(), 1, png->size(), stdout) != png->size() || std::fflush(stdout) != 0) {
    std::fputs("carwatch-draw: the picture could not be written\n", stderr);
    return 1;
  }
  return 0;
}
