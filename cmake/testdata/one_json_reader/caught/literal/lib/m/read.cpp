#include <nlohmann/json.hpp>
using namespace nlohmann::literals;
auto v = "{}"_json;
