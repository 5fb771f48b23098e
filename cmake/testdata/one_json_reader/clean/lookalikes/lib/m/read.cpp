#include <istream>
#include <nlohmann/json.hpp>
#include "quor_remote/json.hpp"
#include "quor_remote/mode.hpp"
// Other parse functions, shifts and streams into texts are not JSON reading.
auto mode = quor_remote::Mode::parse("auto");
unsigned shift(unsigned value, unsigned by) { return value >> by; }
void lines(std::istream& in, std::string& json_text) { in >> json_text; }
auto doc = quor_remote::parse_json("{}");
nlohmann::json built = nlohmann::json::object();
