#include "gateway/gateway_fixture.h"

#include <functional>

#include "base/ascii.h"
#include "startup/page_server_options.h"

namespace kv::test {

gateway::cabinet_settings settings_of(const cabinet_site& site) {
  return {site.origin(), cabinet_site::ca_file()};
}

std::vector<std::string> header_names(const nlohmann::json& entry) {
  std::vector<std::string> names;
  for (const auto& field : entry.at("headers")) {
    names.push_back(base::ascii_lower(field.at(0).get<std::string>()));
  }
  return names;
}

std::optional<std::string> header_value(const nlohmann::json& entry, std::string_view name) {
  for (const auto& field : entry.at("headers")) {
    if (base::iequals(field.at(0).get<std::string>(), name)) return field.at(1).get<std::string>();
  }
  return std::nullopt;
}

namespace {

// Nothing in these tests asks the game servers; the port is one nobody answers on.
friends::game_servers no_game_servers() {
  return {"127.0.0.1", 9, std::chrono::milliseconds(200), std::chrono::seconds(25), 2};
}

}  // namespace

gateway_fixture::gateway_fixture()
    : friends(no_game_servers(), platform::real_system()),
      first(gateway::makeWorld("/cabinet/", "Тальмар", settings_of(cabinet),
                               std::bind_front(&friends::friends_app::friends, &friends))),
      second(gateway::makeWorld("/cabinet/irvena/", "Ирвена", settings_of(cabinet),
                                std::bind_front(&friends::friends_app::friends, &friends))),
      server(gateway::make_dispatcher({first.get(), second.get()}),
             startup::page_server_options()) {}

std::optional<http_reply> gateway_fixture::send(std::string_view method, std::string_view target,
                                                const header_pairs& headers,
                                                std::string_view body) {
  return kv::test::send(server.port(), method, target, headers, body);
}

std::string gateway_fixture::capability(int world_number, std::string_view app,
                                        std::string_view rest) {
  const gateway::world& chosen = world_number == 1 ? *first : *second;
  return "/" + std::to_string(world_number) + "/" + std::string(app) + "/" + chosen.token + "/" +
         std::string(rest);
}

}  // namespace kv::test
