// Stopping the other products of the suite: through their administrator
// shutdown route, or by stopping our own product program that listens on
// the product's port.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::config {
struct Config;
}

namespace vantri::ostrel::server {

// The base address of a product's API: caldrin from caldrin.oag.base_url,
// else caldrin.base_url; dorvane.base_url; brennic_api.base_url; pellory
// always "http://localhost:18084"; empty for anything else or without a
// configuration.
std::string productShutdownBaseURL(const config::Config* cfg, const std::string& product);

// The products to stop, in the order of the product table: all of them when
// `all` is set or `products` is empty, else those named exactly.
std::vector<std::string> shutdownTargets(const std::vector<std::string>& products, bool all);

// POST <base>/api/v1/admin/shutdown with the bearer token, within 3 s;
// "HTTP <status>" for any answer but 200.
Status requestShutdown(const std::string& base_url, const std::string& token);

// Stops the product programs listening on the ports of the product table
// (SIGTERM, SIGKILL after a grace), within 10 s. Only a process whose
// executable is named like the port's product is touched.
void stopPorts(const std::vector<int>& ports, const log::Logger& logger = log::Default());

// What stopOwnListeners found for one listening process.
struct StoppedListener {
  int port = 0;
  int pid = 0;
  std::string program;  // file name of the executable
  bool ours = false;    // named like the product of the port
  bool stopped = false;
};

// stopPorts' work for a port -> program name table: each process that holds
// a listening TCP socket (IPv4 or IPv6) on one of the ports is stopped when
// its executable's file name equals the port's program (a replaced file
// counting under its name), left alone otherwise. Just before it is
// signalled, through a process descriptor, a process is checked again: one
// that runs another program by then or no longer holds the socket is left.
std::vector<StoppedListener> stopOwnListeners(const std::map<int, std::string>& port_programs,
                                              std::chrono::milliseconds grace, std::chrono::milliseconds deadline,
                                              const log::Logger& logger);

// The inodes of the listening sockets on `port` in a /proc/net/tcp or tcp6
// table text.
std::vector<unsigned long> listeningInodes(const std::string& table, int port);

}  // namespace vantri::ostrel::server
