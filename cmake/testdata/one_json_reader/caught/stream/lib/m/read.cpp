#include <fstream>
#include <nlohmann/json.hpp>
nlohmann::json load(std::ifstream& in) {
  nlohmann::json value;
  in >> value;
  return value;
}
