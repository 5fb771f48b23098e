#include <sstream>
#include <nlohmann/json.hpp>
void load(std::istream& in, nlohmann::json& out) { nlohmann::operator>>(in, out); }
