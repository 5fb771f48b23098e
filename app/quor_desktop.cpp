// The program: the GTK backend and the desktop application on it.
#include <string>
#include <vector>

#include "gtk_backend.hpp"
#include "main.hpp"

int main(int argc, char** argv) {
  return quor_app::main::program(std::vector<std::string>(argv, argv + argc), [] { return quor_app::gtk::open(); });
}
