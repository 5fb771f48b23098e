// Build tool: compiles the index files of this folder into the decoders' tables.
//   make_tables <folder of the index files> <output .cpp>
// Any index line it cannot read, a pointer outside its table or a code point that does
// not fit the table's type stops the build with a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quor_web/charset_tables.hpp"

namespace {

namespace t = quor_web::charset::tables;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "make_tables: %s\n", why.c_str());
  std::exit(1);
}

// pointer -> code point of one index file.
std::map<std::uint32_t, std::uint32_t> read_index(const std::string& folder, const std::string& name) {
  std::string path = folder + "/index-" + name + ".txt";
  std::ifstream in(path);
  if (!in) die("cannot open " + path);
  std::map<std::uint32_t, std::uint32_t> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    unsigned long pointer = 0;
    std::string cp;
    if (!(fields >> pointer >> cp) || !cp.starts_with("0x")) die(path + ":" + std::to_string(n) + ": unreadable line");
    unsigned long code_point = std::stoul(cp.substr(2), nullptr, 16);
    if (code_point == 0 || code_point > 0x10FFFF) die(path + ":" + std::to_string(n) + ": bad code point");
    out[static_cast<std::uint32_t>(pointer)] = static_cast<std::uint32_t>(code_point);
  }
  return out;
}

std::vector<std::uint32_t> flat(const std::map<std::uint32_t, std::uint32_t>& index, std::size_t size,
                                std::uint32_t max_code_point, const std::string& name) {
  std::vector<std::uint32_t> out(size, 0);
  for (auto [pointer, cp] : index) {
    if (pointer >= size) die(name + ": pointer " + std::to_string(pointer) + " beyond the table");
    if (cp > max_code_point) die(name + ": code point beyond the table's type");
    out[pointer] = cp;
  }
  return out;
}

void emit(std::ostream& out, const std::vector<std::uint32_t>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    out << "0x" << std::hex << values[i] << std::dec << (i + 1 < values.size() ? "," : "");
    if (i % 16 == 15 || i + 1 == values.size()) out << "\n";
  }
}

void table(std::ostream& out, const char* decl, const std::vector<std::uint32_t>& values) {
  out << decl << " = {\n";
  emit(out, values);
  out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: make_tables <index folder> <output .cpp>");
  const std::string folder = argv[1];
  std::ostringstream out;
  out << "// Made by lib/quor_web/encoding/make_tables.cpp from the index files beside it.\n"
         "#include \"quor_web/charset_tables.hpp\"\n\n"
         "namespace quor_web::charset::tables {\n\n";

  out << "const char16_t kSingleByte[kSingleByteNames.size()][128] = {\n";
  for (auto name : t::kSingleByteNames) {
    std::string lower;
    for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    out << "{  // " << name << "\n";
    emit(out, flat(read_index(folder, lower), 128, 0xFFFF, lower));
    out << "},\n";
  }
  out << "};\n\n";

  table(out, "const char16_t kGb18030[kGb18030Size]",
        flat(read_index(folder, "gb18030"), t::kGb18030Size, 0xFFFF, "gb18030"));
  table(out, "const char32_t kBig5[kBig5Size]", flat(read_index(folder, "big5"), t::kBig5Size, 0x10FFFF, "big5"));
  table(out, "const char16_t kEucKr[kEucKrSize]", flat(read_index(folder, "euc-kr"), t::kEucKrSize, 0xFFFF, "euc-kr"));
  table(out, "const char16_t kJis0208[kJis0208Size]",
        flat(read_index(folder, "jis0208"), t::kJis0208Size, 0xFFFF, "jis0208"));
  table(out, "const char16_t kJis0212[kJis0212Size]",
        flat(read_index(folder, "jis0212"), t::kJis0212Size, 0xFFFF, "jis0212"));

  auto ranges = read_index(folder, "gb18030-ranges");
  if (ranges.empty() || ranges.begin()->first != 0) die("gb18030-ranges: must start at pointer 0");
  out << "namespace {\nconstexpr Range kRanges[] = {\n";
  for (auto [pointer, cp] : ranges) out << "{" << pointer << ", 0x" << std::hex << cp << std::dec << "},\n";
  out << "};\n}  // namespace\n\nconst std::span<const Range> kGb18030Ranges(kRanges);\n\n";
  out << "}  // namespace quor_web::charset::tables\n";

  const std::string text = out.str();
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) die(std::string("cannot write ") + argv[2]);
  return 0;
}
