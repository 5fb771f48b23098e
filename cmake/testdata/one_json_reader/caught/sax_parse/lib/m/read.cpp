#include <nlohmann/json.hpp>
void read(const std::string& t, Handler* h) { nlohmann::json::sax_parse(t, h); }
