// What the launch service answers over HTTP: its interface page and the page's reports, all
// under a random path of its own. Any other path, a foreign Host or another method is not found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv::launch_service {

struct interface_settings {
  std::uint16_t port = 0;
  std::string path_token;   // 32 lower-case hex digits: the page's path
  std::string session_key;  // 48 lower-case hex digits: the fragment's key for the reports
  int report_seconds = 5;   // how often the page reports that it is still shown
};

struct request {
  std::string method;
  std::string target;  // path and query, as sent
  std::string host;    // the Host field, empty when missing
};

struct reply {
  int status = 404;
  std::string content_type;
  std::string body;
  bool page_contact = false;  // the page itself was served or has reported
};

reply answer(const interface_settings& settings, const request& request);

// "http://127.0.0.1:<port>/<path token>/#<report seconds>-<session key>".
std::string interface_url(const interface_settings& settings);

// `bytes` random bytes from the system's random source as lower-case hex; nullopt when the
// source fails.
std::optional<std::string> random_hex(std::size_t bytes);

// The Content-Security-Policy of the interface page: its own files, and frames of the shell's
// apps only.
extern const char kPagePolicy[];

}  // namespace kv::launch_service
