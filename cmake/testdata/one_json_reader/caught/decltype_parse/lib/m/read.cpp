#include <nlohmann/json.hpp>
nlohmann::json doc;
auto v = decltype(doc)::parse("[]");
