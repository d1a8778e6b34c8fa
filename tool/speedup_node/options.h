// The node's command line, and its handshake key, checked: everything main
// needs to know before it starts a node.
//
//   speedup_node [-listen host:port] [-allow list] [-block list]
//       [-idle seconds] [-half-close-idle seconds] [-max connections]
//       [-per-source n] [-strangers n] [-pipes n] [-loops n]
//       [-addr-file path] [-key-file path] [-version]
//
// Every setting is an option; an argument left over is an error. The usage
// listing (-h) ends with the environment, the exit statuses and a word on
// security.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "tool/speedup_node/node.h"

namespace speedup_node {

// What the command line asks for.
struct Command {
  enum class Action {
    kServe,
    kHelp,     // `text` goes to standard error, and the status is 0
    kVersion,  // `text` goes to standard output, and the status is 0
  };
  Action action = Action::kServe;
  std::string text;

  // For kServe: the node's options, and where to write the listening
  // address once listening (nowhere when empty).
  Options node;
  std::string addr_file;
  // For kServe: what main logs as warnings once its log is set up, such as
  // a key file that others can read.
  std::vector<std::string> warnings;
};

// Parses the arguments after the program's name (`program` is the name
// the usage listing shows) and checks, in this order: the options, that
// no argument is left over, the ranges of -idle, -half-close-idle, -max,
// -per-source, -strangers, -pipes and -loops, the form of -listen (host:port with a port of
// 0..65535; whether it can be bound is the node's to find out), the
// handshake key (from -key-file through proxy::LoadHandshakeKeyFile, or
// else from the environment through proxy::LoadHandshakeKey, either of
// which makes it the dialer's key; both at once is an error), the -allow
// and -block lists (host
// names in them are resolved now, within 5 seconds) and that the process's
// limits let the node serve -max connections, hold -strangers and make its pipes
// (FitConnections, which first raises the soft limits).
//
// An error's message is the whole text for standard error, and the exit
// status for it is 2. The key never appears in it, only its length.
base::Result<Command> ParseCommandLine(const std::string& program,
                                       std::span<const std::string> args);

}  // namespace speedup_node
