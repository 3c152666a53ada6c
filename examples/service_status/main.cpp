// service_status NAME: prints the state and process id of a service of the supervisor
// found through ZUNO_PROC_SOCKET, ZUNO_SOCKET_DIR or HOME.
#include "status.hpp"

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: service_status NAME\n";
    return 2;
  }
  return print_service_status(argv[1]) ? 0 : 1;
}
