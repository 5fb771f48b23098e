#include <nlohmann/json.hpp>
bool ok(const char* t) { return nlohmann::json::accept(t); }
