#pragma once
#include <nlohmann/json.hpp>
using Doc = nlohmann::json;
