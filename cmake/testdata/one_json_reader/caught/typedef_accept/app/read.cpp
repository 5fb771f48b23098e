#include <nlohmann/json.hpp>
typedef nlohmann::ordered_json Ordered;
bool ok(const std::string& t) { return Ordered::accept(t); }
