// Sends gateway-style requests through the process-wide HTTP client for the Python tests.
//   http_probe URL BODY [COUNT]  -> per request "status N", "body TEXT" or "error TEXT"; then "built N"
//   http_probe - BODY            -> one request per URL read from a line of stdin, answered as above, until
//                                   stdin ends (a test can change the environment's files between requests)
#include <cstdio>
#include <iostream>
#include <string>

#include "brenn/common/http/client.hpp"

using namespace brenn::common;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string url = argv[1], body = argv[2];
  const bool from_stdin = url == "-";
  const int count = argc > 3 ? std::stoi(argv[3]) : 1;
  int builds = 0;
  for (int i = 0; from_stdin || i < count; ++i) {
    if (from_stdin && !std::getline(std::cin, url)) break;
    auto client = http::http_client();
    if (!client) {
      auto built = http::build_http_client(http::default_user_agent());
      if (!built.ok()) {
        std::printf("error %s\n", built.error().display().c_str());
        return 1;
      }
      ++builds;
      client = http::http_client();
    }
    http::HttpRequest req;
    req.url = url;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"}};
    auto r = client->send_blocking(req);
    if (r.ok()) {
      std::printf("status %ld\nbody %s\n", r.value().status, r.value().body.c_str());
    } else {
      std::printf("error %s\n", r.error().display().c_str());
    }
    std::fflush(stdout);
  }
  std::printf("built %d\n", builds);
  return 0;
}
