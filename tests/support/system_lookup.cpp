// e2e_system_lookup NAME: asks the system's resolver (getaddrinfo) for the
// addresses of NAME, as a program that does not bring its own resolver
// would, and prints "ok" or the name of the getaddrinfo error.
#include <netdb.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: e2e_system_lookup NAME\n", stderr);
    return 2;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(argv[1], nullptr, &hints, &result);
  if (rc == 0) {
    freeaddrinfo(result);
    std::puts("ok");
    return 0;
  }
  const struct {
    int code;
    const char* name;
  } names[] = {{EAI_NONAME, "EAI_NONAME"},
               {EAI_AGAIN, "EAI_AGAIN"},
               {EAI_NODATA, "EAI_NODATA"},
               {EAI_FAIL, "EAI_FAIL"}};
  for (const auto& n : names) {
    if (n.code == rc) {
      std::puts(n.name);
      return 1;
    }
  }
  std::printf("error %d\n", rc);
  return 1;
}
