#include <nlohmann/json.hpp>
inline bool ok(const std::string& t) { return nlohmann::json::accept(t); }
