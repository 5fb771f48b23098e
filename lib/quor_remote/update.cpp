#include "quor_remote/update.hpp"

#include <nlohmann/json.hpp>

#include "quor_remote/wire_read.hpp"

namespace quor_remote::update {

// Both records are read straight from the server's answer, so a surplus array
// element is "expected fewer elements in array" rather than a count.

Result<Change> read_change(const nlohmann::json& value) {
  return wire::record<Change>(value, wire::structure("Change", wire::Shape::Excess::Array),
                              wire::req("kind", &Change::kind, wire::text),
                              wire::req("text", &Change::text, wire::text));
}

Result<Release> read_release(const nlohmann::json& value) {
  return wire::record<Release>(value, wire::structure("Release", wire::Shape::Excess::Array),
                               wire::req("version", &Release::version, wire::text),
                               wire::req("file", &Release::file, wire::text),
                               wire::req("size", &Release::size, wire::u64),
                               wire::req("sha256", &Release::sha256, wire::text),
                               wire::def("changes", &Release::changes, wire::list(read_change)),
                               wire::def("busy_turns", &Release::busy_turns, wire::u64));
}

}  // namespace quor_remote::update
