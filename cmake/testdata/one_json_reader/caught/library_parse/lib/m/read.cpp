#include <nlohmann/json.hpp>
auto v = nlohmann::json::parse("{}");
