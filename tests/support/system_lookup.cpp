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
  switch (rc) {
    case EAI_NONAME:
      std::puts("EAI_NONAME");
      break;
    case EAI_AGAIN:
      std::puts("EAI_AGAIN");
      break;
    case EAI_NODATA:
      std::puts("EAI_NODATA");
      break;
    case EAI_FAIL:
      std::puts("EAI_FAIL");
      break;
    default:
      std::printf("error %d\n", rc);
  }
  return 1;
}
