#include "gateway/login_page.h"

#include <array>
#include <cstddef>
#include <vector>

#include "assets.h"
#include "gateway/html_escape.h"

namespace kv::gateway {
namespace {

enum class field { world, title, info, token };

struct placeholder {
  std::string_view text;
  field value;
};

constexpr std::array<placeholder, 4> kPlaceholders{{
    {"{{.World}}", field::world},
    {"{{.Title}}", field::title},
    {"{{.Info}}", field::info},
    {"{{.Token}}", field::token},
}};

// The template cut at its placeholders: literals[i], then fields[i], ..., then literals.back().
struct prepared_template {
  std::vector<std::string_view> literals;
  std::vector<field> fields;
};

prepared_template prepare(std::string_view text) {
  prepared_template out;
  std::size_t literal_start = 0;
  std::size_t at = 0;
  while ((at = text.find("{{", at)) != std::string_view::npos) {
    const placeholder* found = nullptr;
    for (const placeholder& candidate : kPlaceholders) {
      if (text.substr(at, candidate.text.size()) == candidate.text) found = &candidate;
    }
    if (found == nullptr) {
      at += 2;
      continue;
    }
    out.literals.push_back(text.substr(literal_start, at - literal_start));
    out.fields.push_back(found->value);
    at += found->text.size();
    literal_start = at;
  }
  out.literals.push_back(text.substr(literal_start));
  return out;
}

const prepared_template& login_template() {
  static const prepared_template prepared = prepare(embedded::login_html);
  return prepared;
}

std::string filled(field value, const login_values& values) {
  switch (value) {
    case field::world:
      return escape_text(values.world);
    case field::title:
      return escape_text(values.title);
    case field::info:
      return escape_text(values.info);
    case field::token:
      return escape_attribute(values.token);
  }
  return {};
}

}  // namespace

std::string login_page(const login_values& values) {
  const prepared_template& page = login_template();
  std::string out;
  out.reserve(embedded::login_html.size() + 256);
  for (std::size_t i = 0; i < page.fields.size(); ++i) {
    out += page.literals[i];
    out += filled(page.fields[i], values);
  }
  out += page.literals.back();
  return out;
}

}  // namespace kv::gateway
