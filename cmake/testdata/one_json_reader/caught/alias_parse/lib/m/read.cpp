#include "m/doc.hpp"
Doc read(const std::string& text) { return Doc::parse(text); }
