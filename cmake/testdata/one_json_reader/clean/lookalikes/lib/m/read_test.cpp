#include <nlohmann/json.hpp>
auto fixture = nlohmann::json::parse("{}");
