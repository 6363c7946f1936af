// The stand-in cabinet site (tools/cabinet/cabinet.py) over TLS with the test CA's certificate,
// and its commands: answers overridden for tests and the log of the requests it received.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/child.h"

namespace kv::test {

class cabinet_site {
 public:
  // On 127.0.0.1:`port`, an ephemeral one for 0. Throws when the stand-in does not start.
  explicit cabinet_site(int port = 0);

  // https://127.0.0.1:<port>
  const std::string& origin() const { return origin_; }
  int port() const { return site_.ports.front(); }
  // The test CA's certificate, which the site's certificate is signed with.
  static std::string ca_file();

  // Adds an override (the fields of the stand-in's "override" command); true when accepted.
  bool override_answer(nlohmann::json fields);
  // The requests received since the last clear_log, oldest first.
  nlohmann::json log();
  void clear_log();
  // log(), then clear_log().
  nlohmann::json take_log();
  // Sends one command line as it is and returns the stand-in's answer line.
  std::string command(const std::string& line);
  // Ends the stand-in: the site is gone from then on.
  void kill() { site_.process.kill(); }

 private:
  stand_in site_;
  std::string origin_;
};

}  // namespace kv::test
