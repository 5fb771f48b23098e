#include <sstream>
#include <nlohmann/json.hpp>
using J = nlohmann::json;
void load(std::istream& in, J& out) { in>>out; }
