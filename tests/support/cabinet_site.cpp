#include "support/cabinet_site.h"

#include <stdexcept>

namespace kv::test {

cabinet_site::cabinet_site(int port)
    : site_("cabinet/cabinet.py",
            {"--port", std::to_string(port), "--cert", KV_TEST_CA_DIR "/server.pem", "--key",
             KV_TEST_CA_DIR "/server-key.pem"}) {
  if (site_.ports.empty()) throw std::runtime_error("the cabinet stand-in did not start");
  origin_ = "https://127.0.0.1:" + std::to_string(site_.ports.front());
}

std::string cabinet_site::ca_file() {
  return KV_TEST_CA_DIR "/ca.pem";
}

bool cabinet_site::override_answer(nlohmann::json fields) {
  fields["cmd"] = "override";
  return site_.command(fields.dump()) == "ok";
}

nlohmann::json cabinet_site::log() {
  return nlohmann::json::parse(site_.command(R"({"cmd": "log"})"));
}

void cabinet_site::clear_log() {
  site_.command(R"({"cmd": "clear_log"})");
}

nlohmann::json cabinet_site::take_log() {
  nlohmann::json seen = log();
  clear_log();
  return seen;
}

std::string cabinet_site::command(const std::string& line) {
  return site_.command(line);
}

}  // namespace kv::test
